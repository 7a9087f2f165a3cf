// Kernels whose result depends on the order a block's threads run in: races
// that a missing barrier leaves, and a record of the order itself.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "simt_kernels.h"

namespace simt_test {
namespace {
using vantorel::device::launch;

// Warp w reads what warp w - 1 wrote (warp 0 its own slot).
__global__ void warp_handoff_kernel(bool barrier, int* out) {
    VANTOREL_STATIC_SHARED(int[1024], slot);
    const unsigned t = threadIdx.x;
    slot[t] = -1;
    __syncthreads();
    slot[t] = static_cast<int>(t) + 1;
    if (barrier) __syncthreads();
    out[blockIdx.x * blockDim.x + t] = slot[t < 32 ? t : t - 32];
}

// Lane l reads what lane l - 1 wrote (lane 0 its own slot).
__global__ void lane_handoff_kernel(bool syncwarp, int* out) {
    VANTOREL_STATIC_SHARED(int[32], slot);
    const unsigned l = threadIdx.x;
    slot[l] = -1;
    __syncwarp();
    slot[l] = static_cast<int>(l) + 1;
    if (syncwarp) __syncwarp();
    out[blockIdx.x * 32 + l] = slot[l == 0 ? 0 : l - 1];
}

// Thread `writer` stores 1 into a word that thread `reader` loads between
// the same two barriers: a race, whose result is the order's.
__global__ void one_word_race_kernel(unsigned writer, unsigned reader, int* out) {
    VANTOREL_STATIC_SHARED(int, word);
    if (threadIdx.x == 0) word = 0;
    __syncthreads();
    if (threadIdx.x == writer) word = 1;
    if (threadIdx.x == reader) *out = word;
}

// The rank of each thread among the block's threads after two barriers and
// after a __syncwarp.
__global__ void run_order_kernel(unsigned* rank) {
    VANTOREL_STATIC_SHARED(unsigned, counter);
    const unsigned t = threadIdx.x, n = blockDim.x;
    unsigned* r = rank + blockIdx.x * 3 * n;
    if (t == 0) counter = 0;
    __syncthreads();
    r[t] = atomicAdd(&counter, 1u);
    __syncthreads();
    r[n + t] = atomicAdd(&counter, 1u) - n;
    __syncwarp();
    r[2 * n + t] = atomicAdd(&counter, 1u) - 2 * n;
}

}  // namespace

void warp_handoff(unsigned blocks, unsigned threads, bool barrier, int* out) {
    launch(warp_handoff_kernel,
           {.name = "warp_handoff", .grid = {blocks}, .block = {threads}, .on = vantorel::device::current_stream()},
           barrier, out);
}

void lane_handoff(unsigned blocks, bool syncwarp, int* out) {
    launch(lane_handoff_kernel,
           {.name = "lane_handoff", .grid = {blocks}, .block = {32}, .on = vantorel::device::current_stream()},
           syncwarp, out);
}

void one_word_race(unsigned writer, unsigned reader, int* out) {
    launch(one_word_race_kernel,
           {.name = "one_word_race", .grid = {1}, .block = {64}, .on = vantorel::device::current_stream()}, writer,
           reader, out);
}

void run_order(unsigned blocks, unsigned threads, unsigned* rank) {
    launch(run_order_kernel,
           {.name = "run_order", .grid = {blocks}, .block = {threads}, .on = vantorel::device::current_stream()}, rank);
}

}  // namespace simt_test
