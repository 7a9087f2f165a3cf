#pragma once
// Host wrappers of the kernels with known traffic that check the emulator's
// counters. Pointers are device memory (host memory on the host backend).
#include <cstdint>

namespace simt_test {

// 32 threads: each reads in[t] `reads` times (summed), stores it to shared
// word t * stride, and after a barrier writes shared word t * stride to
// out[t]; blocks > 1 repeats that per block over the same words.
void shared_words(const float* in, float* out, int stride, int reads, unsigned blocks = 1);
// 32 threads: thread 0 alone stores to shared word 33, then after a barrier
// every thread t stores to word t; out gets word t after another barrier.
void regroup_after_barrier(float* out);
// 32 threads: 16-byte loads of in[t], stored to shared chunk t * stride, then
// read back from there into out[t]; in and out hold 32 uint4 each.
void shared_chunks(const std::uint32_t* in, std::uint32_t* out, int stride);
// One warp: cp.async of an 8 x 64 tile of 16-bit elements (two chunks per
// lane) into shared memory, plain or swizzled, ldmatrix x4 of its first 32
// columns, and one mma of that A operand with a zero B; regs gets the 32
// lanes' four registers, d their four accumulators. __ldg reads one word of
// `extra`.
void tile_copy(const std::uint16_t* tile, bool swizzled, const float* extra, std::uint32_t* regs, float* d);

}  // namespace simt_test
