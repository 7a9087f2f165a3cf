// Kernels whose global bytes, shared-memory wavefronts and mma count follow
// from their code alone.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "device/memory.cuh"
#include "device/ptx.cuh"
#include "traffic_kernels.h"

namespace simt_test {
namespace {
using vantorel::device::launch;
using vantorel::device::load_global;
using vantorel::device::load_shared;
using vantorel::device::store_global;
using vantorel::device::store_shared;
namespace ptx = vantorel::ptx;

constexpr int kWords = 32 * 32;

__global__ void shared_words_kernel(const float* in, float* out, int stride, int reads) {
    float* words = vantorel::device::dynamic_shared<float>(0, kWords);
    const unsigned t = threadIdx.x;
    float x = 0.0f;
    for (int r = 0; r < reads; ++r) x += load_global(in + t);
    store_shared(words + t * stride % kWords, x);
    __syncthreads();
    store_global(out + t, load_shared(words + t * stride % kWords));
}

__global__ void regroup_kernel(float* out) {
    float* words = vantorel::device::dynamic_shared<float>(0, kWords);
    const unsigned t = threadIdx.x;
    if (t == 0) store_shared(words + 33, 1.0f);
    __syncthreads();
    store_shared(words + t, static_cast<float>(t));
    __syncthreads();
    out[t] = words[t];
}

__global__ void shared_chunks_kernel(const uint4* in, uint4* out, int stride) {
    uint4* chunks = vantorel::device::dynamic_shared<uint4>(0, kWords / 4);
    const unsigned t = threadIdx.x;
    store_shared(chunks + t * stride % (kWords / 4), load_global(in + t));
    __syncthreads();
    store_global(out + t, load_shared(chunks + t * stride % (kWords / 4)));
}

// Row r of the tile is 128 bytes: chunk c sits at c, or swizzled at c ^ r.
__global__ void tile_copy_kernel(const std::uint16_t* tile, bool swizzled, const float* extra, std::uint32_t* regs,
                                 float* d) {
    std::uint16_t* s = vantorel::device::dynamic_shared<std::uint16_t>(0, 8 * 64);
    const unsigned t = threadIdx.x;
    const auto at = [&](unsigned row, unsigned chunk) { return s + row * 64 + (swizzled ? chunk ^ row : chunk) * 8; };
    for (unsigned c = t; c < 64; c += 32) ptx::cp_async<16>(at(c / 8, c % 8), tile + c * 8);
    ptx::cp_async_wait_all();
    __syncthreads();
    std::uint32_t a[4];
    ptx::ldmatrix_x4(a, at(t % 8, t / 8));
    const std::uint32_t b[2] = {0, 0};
    float acc[4] = {__ldg(extra), 0.0f, 0.0f, 0.0f};
    ptx::mma_m16n8k16_bf16(acc, a, b, acc);
    for (int i = 0; i < 4; ++i) regs[t * 4 + i] = a[i], d[t * 4 + i] = acc[i];
}

}  // namespace

void shared_words(const float* in, float* out, int stride, int reads, unsigned blocks) {
    launch(shared_words_kernel,
           {.name = "traffic_shared_words",
            .grid = {blocks},
            .block = {32},
            .shared_bytes = kWords * sizeof(float),
            .on = vantorel::device::current_stream()},
           in, out, stride, reads);
}

void regroup_after_barrier(float* out) {
    launch(regroup_kernel,
           {.name = "traffic_regroup",
            .grid = {1},
            .block = {32},
            .shared_bytes = kWords * sizeof(float),
            .on = vantorel::device::current_stream()},
           out);
}

void shared_chunks(const std::uint32_t* in, std::uint32_t* out, int stride) {
    launch(shared_chunks_kernel,
           {.name = "traffic_shared_chunks",
            .grid = {1},
            .block = {32},
            .shared_bytes = kWords * sizeof(float),
            .on = vantorel::device::current_stream()},
           reinterpret_cast<const uint4*>(in), reinterpret_cast<uint4*>(out), stride);
}

void tile_copy(const std::uint16_t* tile, bool swizzled, const float* extra, std::uint32_t* regs, float* d) {
    launch(tile_copy_kernel,
           {.name = "traffic_tile_copy",
            .grid = {1},
            .block = {32},
            .shared_bytes = 8 * 64 * sizeof(std::uint16_t),
            .on = vantorel::device::current_stream()},
           tile, swizzled, extra, regs, d);
}

}  // namespace simt_test
