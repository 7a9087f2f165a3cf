// mma.sync m16n8k16 from hand-built fragments and from ldmatrix, and a raw
// ldmatrix dump.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "device/ptx.cuh"
#include "simt_kernels.h"

namespace simt_test {
namespace {
using vantorel::device::launch;

__device__ std::uint32_t pack(std::uint16_t lo, std::uint16_t hi) {
    return static_cast<std::uint32_t>(lo) | static_cast<std::uint32_t>(hi) << 16;
}

__device__ void mma(bool bf16, float (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2],
                    const float (&c)[4]) {
    if (bf16)
        vantorel::ptx::mma_m16n8k16_bf16(d, a, b, c);
    else
        vantorel::ptx::mma_m16n8k16_f16(d, a, b, c);
}

__device__ void store_d(float* d, const float (&acc)[4]) {
    const unsigned l = threadIdx.x, g = l / 4, t = l % 4;
    d[g * 8 + 2 * t] = acc[0];
    d[g * 8 + 2 * t + 1] = acc[1];
    d[(g + 8) * 8 + 2 * t] = acc[2];
    d[(g + 8) * 8 + 2 * t + 1] = acc[3];
}

__device__ void load_c(const float* c, float (&acc)[4]) {
    const unsigned l = threadIdx.x, g = l / 4, t = l % 4;
    acc[0] = c[g * 8 + 2 * t];
    acc[1] = c[g * 8 + 2 * t + 1];
    acc[2] = c[(g + 8) * 8 + 2 * t];
    acc[3] = c[(g + 8) * 8 + 2 * t + 1];
}

// Fragments exactly as the PTX ISA lays them out.
__global__ void mma_registers_kernel(bool bf16, const std::uint16_t* a, const std::uint16_t* b, const float* c,
                                     float* d) {
    const unsigned l = threadIdx.x, g = l / 4, t = l % 4;
    const std::uint32_t fa[4] = {
        pack(a[g * 16 + 2 * t], a[g * 16 + 2 * t + 1]),
        pack(a[(g + 8) * 16 + 2 * t], a[(g + 8) * 16 + 2 * t + 1]),
        pack(a[g * 16 + 2 * t + 8], a[g * 16 + 2 * t + 9]),
        pack(a[(g + 8) * 16 + 2 * t + 8], a[(g + 8) * 16 + 2 * t + 9]),
    };
    const std::uint32_t fb[2] = {
        pack(b[(2 * t) * 8 + g], b[(2 * t + 1) * 8 + g]),
        pack(b[(2 * t + 8) * 8 + g], b[(2 * t + 9) * 8 + g]),
    };
    float acc[4];
    load_c(c, acc);
    mma(bf16, acc, fa, fb, acc);
    store_d(d, acc);
}

// A and B staged in shared memory, fragments by ldmatrix x4 (A) and x2.trans (B).
__global__ void mma_ldmatrix_kernel(bool bf16, const std::uint16_t* a, const std::uint16_t* b, const float* c,
                                    float* d) {
    __align__(16) VANTOREL_STATIC_SHARED(std::uint16_t[16][16], as);
    __align__(16) VANTOREL_STATIC_SHARED(std::uint16_t[16][8], bs);
    const unsigned l = threadIdx.x;
    for (unsigned i = l; i < 256; i += 32) as[i / 16][i % 16] = a[i];
    for (unsigned i = l; i < 128; i += 32) bs[i / 8][i % 8] = b[i];
    __syncwarp();
    const unsigned matrix = l / 8;
    std::uint32_t fa[4];
    vantorel::ptx::ldmatrix_x4(fa, &as[(matrix & 1) * 8 + l % 8][(matrix >> 1) * 8]);
    std::uint32_t fb[2];
    vantorel::ptx::ldmatrix_x2_trans(fb, &bs[l % 16][0]);
    float acc[4];
    load_c(c, acc);
    mma(bf16, acc, fa, fb, acc);
    store_d(d, acc);
}

__global__ void ldmatrix_dump_kernel(const std::uint16_t* in, int matrices, bool transpose, int stride,
                                     std::uint32_t* regs) {
    std::uint16_t* rows = vantorel::device::dynamic_shared<std::uint16_t>(0, 4 * 8 * stride);
    const unsigned l = threadIdx.x;
    for (int i = static_cast<int>(l); i < 4 * 8 * 8; i += 32) rows[(i / 8) * stride + i % 8] = in[i];
    __syncwarp();
    const unsigned matrix = (l / 8) % static_cast<unsigned>(matrices);
    const std::uint16_t* row = rows + (matrix * 8 + l % 8) * stride;
    std::uint32_t* out = regs + 4 * l;
    if (matrices == 1) {
        if (transpose)
            vantorel::ptx::ldmatrix_x1_trans(out[0], row);
        else
            vantorel::ptx::ldmatrix_x1(out[0], row);
    } else if (matrices == 2) {
        std::uint32_t r[2];
        if (transpose)
            vantorel::ptx::ldmatrix_x2_trans(r, row);
        else
            vantorel::ptx::ldmatrix_x2(r, row);
        out[0] = r[0], out[1] = r[1];
    } else {
        std::uint32_t r[4];
        if (transpose)
            vantorel::ptx::ldmatrix_x4_trans(r, row);
        else
            vantorel::ptx::ldmatrix_x4(r, row);
        out[0] = r[0], out[1] = r[1], out[2] = r[2], out[3] = r[3];
    }
}

}  // namespace

void mma_from_registers(bool bf16, const std::uint16_t* a, const std::uint16_t* b, const float* c, float* d) {
    launch(mma_registers_kernel,
           {.name = "mma_registers", .grid = {1}, .block = {32}, .on = vantorel::device::current_stream()}, bf16, a, b,
           c, d);
}

void mma_from_ldmatrix(bool bf16, const std::uint16_t* a, const std::uint16_t* b, const float* c, float* d) {
    launch(mma_ldmatrix_kernel,
           {.name = "mma_ldmatrix", .grid = {1}, .block = {32}, .on = vantorel::device::current_stream()}, bf16, a, b,
           c, d);
}

void ldmatrix_dump(const std::uint16_t* in, int matrices, bool transpose, int stride, std::uint32_t* regs) {
    launch(ldmatrix_dump_kernel,
           {.name = "ldmatrix_dump",
            .grid = {1},
            .block = {32},
            .shared_bytes = static_cast<std::size_t>(4 * 8 * stride) * 2,
            .on = vantorel::device::current_stream()},
           in, matrices, transpose, stride, regs);
}

}  // namespace simt_test
