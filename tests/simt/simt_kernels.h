#pragma once
// Host wrappers of the emulator's test kernels. Pointers are device memory,
// which on the host backend is ordinary host memory.
#include <cstddef>
#include <cstdint>

namespace simt_test {

// Warp collectives (one launch of `threads` threads, one block).
enum class shuffle_kind { idx, up, down, bfly };
void shuffle32(const std::uint32_t* in, std::uint32_t* out, shuffle_kind kind, int arg, int width, unsigned threads);
void shuffle64(const std::uint64_t* in, std::uint64_t* out, shuffle_kind kind, int arg, int width, unsigned threads);
// 64 threads: full-warp votes, then votes of the two half-warps in divergent branches.
struct vote_results {
    unsigned ballot[64];
    int all[64];
    int any[64];
    unsigned half_ballot[64];
    unsigned match[64];
    unsigned sum[64];
};
void votes(const int* predicate, const unsigned* keys, vote_results* out);
// Half-warps in divergent branches with their own masks; out has 64 entries.
void divergent_groups(const std::uint32_t* in, std::uint32_t* out);
// Lanes 16..31 end before lanes 0..15 exchange with a full mask.
void shuffle_after_exit(std::uint32_t* out);

// Indices and barriers.
struct launch_shape {
    unsigned gx, gy, gz, bx, by, bz;
};
// out[global thread][6] = threadIdx.xyz, blockIdx.xyz; dims[6] = blockDim, gridDim.
void indices(launch_shape shape, unsigned* out, unsigned* dims);
// What device::dynamic_shared_bytes() reports in a launch with `bytes`.
unsigned dynamic_shared_size(unsigned bytes);
// Each round every thread writes its slot, then reads its neighbour's.
void barrier_rounds(launch_shape shape, int rounds, long long* out);
// Sum of each block's 256 values by a shared-memory tree and shuffles, plus
// __syncthreads_count/and/or of (value is odd).
void block_reduce(const int* values, unsigned blocks, long long* sums, int* odd_count, int* all_odd, int* any_odd);

// Static shared memory as each block finds it: out[block] holds the bits of
// a float[32], an int32[32] and a struct of a float, an int32, a half and a
// uint16, read before anything in the block writes them; each block then
// leaves its index there.
struct static_shared_reads {
    std::uint32_t floats[32];
    std::int32_t ints[32];
    std::uint8_t mixed[12];
};
void static_shared_leftovers(unsigned blocks, static_shared_reads* out);
// out[block]: a static float total of 32 adds of 1 that nothing zeroed first.
void unzeroed_total(unsigned blocks, float* out);

// Atomics from many blocks at once.
struct atomic_results {
    int int_sum;
    float float_sum;
    unsigned long long u64_max;
    int cas_sum;
    unsigned unsigned_sum;
};
void atomics(unsigned blocks, unsigned threads, atomic_results* out, float* block_shared_sums);

// Tensor cores. a: 16 x 16 row-major, b: 16 x 8 row-major (k, n), c and d:
// 16 x 8 row-major, 16-bit operands as raw bits.
void mma_from_registers(bool bf16, const std::uint16_t* a, const std::uint16_t* b, const float* c, float* d);
void mma_from_ldmatrix(bool bf16, const std::uint16_t* a, const std::uint16_t* b, const float* c, float* d);
// Each lane gives the row address of row l % 8 of matrix (l / 8) % matrices, rows
// `stride` elements apart; regs[lane][i] receives register i.
void ldmatrix_dump(const std::uint16_t* matrices_in, int matrices, bool transpose, int stride, std::uint32_t* regs);

// Asynchronous copies (32 threads, one float each, read back by the neighbour).
void async_copy_visibility(const float* src, bool wait, float* seen);
// Thread t copies Bytes with src-size t % (Bytes + 1) into a 0xab-filled slot.
void async_copy_zero_fill(int bytes, const std::uint8_t* src, std::uint8_t* dst);
// Two groups; what each thread sees after wait_group 1 and after wait_group 0.
void async_copy_groups(const float* first, const float* second, float* after_one, float* after_zero);

// Device math and conversions over n inputs.
struct math_results {
    float ex2, lg2, sin, cos, rsqrt, tanh, rcp, fmul, fmaf;
    unsigned umulhi;
    std::uint16_t to_bf16, to_half;
    float from_bf16, from_half;
};
// Rounding conversions of x[i]: rn, rz, rd, ru to int, rn to unsigned, and
// __int2float_rz / __double2float_rz of i[i] and d[i].
struct conversion_results {
    int rn, rz, rd, ru;
    unsigned urn;
    float int_rz, double_rz;
};
void conversions(const float* x, const int* i, const double* d, std::size_t n, conversion_results* out);
void math(const float* x, const float* y, const float* z, const unsigned* u, const unsigned* v, std::size_t n,
          math_results* out);

// Races of the resume order: with the barrier (or __syncwarp) left out,
// each thread reads another's slot that it may not have written yet.
// out[global thread]: warp w reads warp w - 1's value t - 31 (warp 0 its own,
// t + 1); lane l of a 32-thread block reads lane l - 1's value l (lane 0 its
// own, 1). A slot read too early gives -1.
void warp_handoff(unsigned blocks, unsigned threads, bool barrier, int* out);
void lane_handoff(unsigned blocks, bool syncwarp, int* out);
// One block of 64 threads: thread `writer` sets a shared word to 1 (from 0)
// while thread `reader` copies it to *out, with no barrier between them.
void one_word_race(unsigned writer, unsigned reader, int* out);
// rank[block][phase][thread]: the order in which the threads ran after a
// first and a second __syncthreads and after a __syncwarp.
void run_order(unsigned blocks, unsigned threads, unsigned* rank);

// Faulty kernels; each throws std::runtime_error naming its kernel.
enum class fault {
    barrier_skipped,       // half the threads end before a __syncthreads
    barrier_divergent,     // two __syncthreads call sites
    barrier_in_one_block,  // only block 5 of 16 diverges
    mask_mismatch,         // lane 0 shuffles with another mask than the rest
    warp_against_barrier,  // half a warp shuffles with the full mask, the other half waits at a barrier
    mask_without_self,     // a lane's mask leaves it out
    shared_out_of_bounds,
    cp_async_out_of_bounds,
    ldmatrix_out_of_bounds,
    mma_partial_warp,
    trap,
};
void run_fault(fault f);

}  // namespace simt_test
