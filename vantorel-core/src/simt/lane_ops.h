#pragma once
// What the emulated builtins ask of the block that runs the calling CUDA
// thread. Everything here must be called from inside a kernel.
#include <cstddef>
#include <cstdint>
#include <source_location>

namespace vantorel::simt {

enum class warp_op : std::uint8_t {
    sync,
    shfl_idx,
    shfl_up,
    shfl_down,
    shfl_xor,
    vote_all,
    vote_any,
    ballot,
    match_any,
    reduce_add,
    reduce_min,
    reduce_max,
    reduce_and,
    reduce_or,
    reduce_xor,
    mma_bf16,
    mma_f16,
    ldmatrix,
};

enum class barrier_op : std::uint8_t { sync, count, all, any };

// __syncthreads and its counting forms; returns the count or flag.
int block_barrier(barrier_op op, int predicate, std::source_location site);

// A warp collective. value carries the lane's operand (shuffles, votes,
// reductions), arg the lane or delta, width the shuffle segment; payload points
// at the lane's operands of the matrix instructions. Returns the lane's result.
std::uint64_t warp_collective(warp_op op, std::uint32_t mask, std::uint64_t value, int arg = 0, int width = 32,
                              void* payload = nullptr);

// Live lanes of the calling thread's warp.
std::uint32_t active_mask();

// The block's dynamic shared memory [offset, offset + bytes), checked against
// the launch's size and the alignment.
void* dynamic_shared(std::size_t offset, std::size_t bytes, std::size_t alignment);
std::size_t dynamic_shared_bytes();

// Asynchronous copies into shared memory (performed at the wait).
void async_copy(void* shared_dst, const void* global_src, int copy_bytes, int src_bytes);
void async_commit_group();
void async_wait_group(int pending);

// Ends the launch with an error naming the kernel.
[[noreturn]] void kernel_fault(const char* what);

// Numbers the blocks that the calling OS thread has started, from 1.
std::uint64_t block_serial();

}  // namespace vantorel::simt
