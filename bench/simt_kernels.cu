// Kernels whose only work is the emulator's own: barriers, shuffles, mma.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "device/ptx.cuh"

namespace simt_bench {
namespace {

__global__ void barrier_loop_kernel(int rounds, int* sink) {
    int x = 0;
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        x += r;
    }
    if (x == -1) *sink = x;
}

__global__ void shuffle_loop_kernel(int rounds, int* sink) {
    int x = static_cast<int>(threadIdx.x);
    for (int r = 0; r < rounds; ++r) x += __shfl_xor_sync(0xffffffffu, x, r & 31);
    if (x == -1) *sink = x;
}

__global__ void mma_loop_kernel(int rounds, float* sink) {
    const std::uint32_t a[4] = {0x3f803f80u, 0x3f803f80u, 0x3f803f80u, 0x3f803f80u};  // bf16 ones
    const std::uint32_t b[2] = {0x3c003c00u, 0x3c003c00u};
    float acc[4] = {0, 0, 0, 0};
    for (int r = 0; r < rounds; ++r) vantorel::ptx::mma_m16n8k16_bf16(acc, a, b, acc);
    if (acc[0] == -1.0f) *sink = acc[0];
}

}  // namespace

void barrier_loop(unsigned blocks, unsigned threads, int rounds, int* sink) {
    vantorel::device::launch(
        barrier_loop_kernel,
        {.name = "barrier_loop", .grid = {blocks}, .block = {threads}, .on = vantorel::device::current_stream()},
        rounds, sink);
}

void shuffle_loop(unsigned threads, int rounds, int* sink) {
    vantorel::device::launch(
        shuffle_loop_kernel,
        {.name = "shuffle_loop", .grid = {1}, .block = {threads}, .on = vantorel::device::current_stream()}, rounds,
        sink);
}

void mma_loop(unsigned blocks, unsigned warps, int rounds, float* sink) {
    vantorel::device::launch(
        mma_loop_kernel,
        {.name = "mma_loop", .grid = {blocks}, .block = {32 * warps}, .on = vantorel::device::current_stream()}, rounds,
        sink);
}

}  // namespace simt_bench
