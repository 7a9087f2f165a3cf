// Kernels with the faults the emulator must report instead of hanging.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "device/ptx.cuh"
#include "simt_kernels.h"

namespace simt_test {
namespace {
using vantorel::device::launch;

__global__ void barrier_skipped_kernel() {
    if (threadIdx.x < 64) __syncthreads();
}

__global__ void barrier_divergent_kernel(int* out) {
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
        out[threadIdx.x] = 1;
    } else {
        __syncthreads();
        out[threadIdx.x] = 2;
    }
}

__global__ void barrier_in_one_block_kernel() {
    if (blockIdx.x != 5 || threadIdx.x < 100) __syncthreads();
}

__global__ void mask_mismatch_kernel(int* out) {
    const unsigned lane = threadIdx.x;
    const unsigned mask = lane == 0 ? 0x3u : 0xffffffffu;
    out[lane] = __shfl_xor_sync(mask, static_cast<int>(lane), 1);
}

__global__ void warp_against_barrier_kernel(int* out) {
    const unsigned lane = threadIdx.x;
    if (lane < 16)
        out[lane] = __shfl_xor_sync(0xffffffffu, static_cast<int>(lane), 1);
    else
        __syncthreads();
}

__global__ void mask_without_self_kernel(int* out) {
    const unsigned lane = threadIdx.x;
    out[lane] = __shfl_sync(1u << ((lane + 1) % 32), static_cast<int>(lane), 0);
}

__global__ void shared_out_of_bounds_kernel(float* out) {
    float* s = vantorel::device::dynamic_shared<float>(0, 300);  // the launch has 1024 bytes
    out[threadIdx.x] = s[threadIdx.x];
    s[threadIdx.x] = 0.0f;
}

__global__ void cp_async_out_of_bounds_kernel(const float* src) {
    float* s = vantorel::device::dynamic_shared<float>(0, 32);
    vantorel::ptx::cp_async<16>(s + 4 * threadIdx.x, src);  // rows past 128 bytes
    vantorel::ptx::cp_async_wait_all();
}

__global__ void ldmatrix_out_of_bounds_kernel(std::uint32_t* out) {
    std::uint16_t* s = vantorel::device::dynamic_shared<std::uint16_t>(0, 64);  // one 8 x 8 matrix
    std::uint32_t r[4];
    vantorel::ptx::ldmatrix_x4(r, s + 8 * threadIdx.x);  // x4 reads four
    out[threadIdx.x] = r[0];
}

__global__ void mma_partial_warp_kernel(float* out) {
    const std::uint32_t a[4] = {0, 0, 0, 0}, b[2] = {0, 0};
    float d[4] = {0, 0, 0, 0};
    vantorel::ptx::mma_m16n8k16_bf16(d, a, b, d);
    out[threadIdx.x] = d[0];
}

__global__ void trap_kernel() {
    if (threadIdx.x == 3) __trap();
}

}  // namespace

void run_fault(fault f) {
    alignas(16) static int ints[1024];
    alignas(16) static float floats[1024];
    alignas(16) static std::uint32_t words[1024];
    const auto on = vantorel::device::current_stream();
    switch (f) {
        case fault::barrier_skipped:
            launch(barrier_skipped_kernel, {.name = "barrier_skipped", .grid = {1}, .block = {128}, .on = on});
            break;
        case fault::barrier_divergent:
            launch(barrier_divergent_kernel, {.name = "barrier_divergent", .grid = {1}, .block = {64}, .on = on}, ints);
            break;
        case fault::barrier_in_one_block:
            launch(barrier_in_one_block_kernel,
                   {.name = "barrier_in_one_block", .grid = {16}, .block = {128}, .on = on});
            break;
        case fault::mask_mismatch:
            launch(mask_mismatch_kernel, {.name = "mask_mismatch", .grid = {1}, .block = {32}, .on = on}, ints);
            break;
        case fault::warp_against_barrier:
            launch(warp_against_barrier_kernel, {.name = "warp_against_barrier", .grid = {1}, .block = {32}, .on = on},
                   ints);
            break;
        case fault::mask_without_self:
            launch(mask_without_self_kernel, {.name = "mask_without_self", .grid = {1}, .block = {32}, .on = on}, ints);
            break;
        case fault::shared_out_of_bounds:
            launch(shared_out_of_bounds_kernel,
                   {.name = "shared_out_of_bounds", .grid = {1}, .block = {32}, .shared_bytes = 1024, .on = on},
                   floats);
            break;
        case fault::cp_async_out_of_bounds:
            launch(cp_async_out_of_bounds_kernel,
                   {.name = "cp_async_out_of_bounds", .grid = {1}, .block = {32}, .shared_bytes = 128, .on = on},
                   floats);
            break;
        case fault::ldmatrix_out_of_bounds:
            launch(ldmatrix_out_of_bounds_kernel,
                   {.name = "ldmatrix_out_of_bounds", .grid = {1}, .block = {32}, .shared_bytes = 128, .on = on},
                   words);
            break;
        case fault::mma_partial_warp:
            launch(mma_partial_warp_kernel, {.name = "mma_partial_warp", .grid = {1}, .block = {16}, .on = on}, floats);
            break;
        case fault::trap:
            launch(trap_kernel, {.name = "trap", .grid = {1}, .block = {32}, .on = on});
            break;
    }
}

}  // namespace simt_test
