/*
 * Turns CUDA device code into plain host C++: CUDA keywords expand to nothing or to GCC
 * attributes, and the builtins forward to the emulator's entry points (block_barrier,
 * warp_collective, active_mask, kernel_fault) or to host atomics and fences. Every warp collective
 * carries its operand as the raw bytes of a 64-bit word: a wrapper copies the value in, the
 * emulator returns a 64-bit result, and the wrapper copies the same bytes back out. Atomics wrap
 * the target object in std::atomic_ref with relaxed ordering, so they stay atomic between the OS
 * threads that run different blocks.
 */
#pragma once
// The CUDA language as host C++: what kernel sources see on the host backend
// through device/kernel.cuh. Execution-space keywords vanish, static
// __shared__ becomes storage of the OS thread that runs the block (one block
// per OS thread at a time, every fiber of the block on it), and the
// synchronising builtins go to the emulator.
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <thread>
#include <type_traits>

#include "simt/builtin_variables.h"
#include "simt/half_types.h"
#include "simt/intrinsics.h"
#include "simt/lane_ops.h"
#include "simt/vector_types.h"

#define __global__
#define __device__
#define __host__
// GCC attribute spellings: __forceinline__ asks for inlining at every call and __noinline__
// forbids it.
#define __forceinline__ __inline__ __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __constant__
#define __grid_constant__
// Expands to nothing, so whatever bounds a kernel declares are ignored here.
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))
// A thread_local static gives each OS thread its own copy, and that copy outlives the block, so
// the next block on the same OS thread starts with whatever the last one left.
#define __shared__ static thread_local

// Static shared memory declared with VANTOREL_STATIC_SHARED (device/kernel.cuh)
// is storage of the OS thread, which keeps what the previous block left there:
// the block's first thread to pass the declaration fills it with garbage, as a
// GPU leaves it. Floating types get NaN bytes; integers 0xbd bytes (-67 as a
// byte, -1111638595 as 32 bits); anything else 16-bit words 0xffbd, NaN as
// float, double, half and bfloat16 and a large negative integer.
namespace vantorel::simt {
template <class T>
inline void fresh_static_shared(T& storage, std::uint64_t& filled_in_block) {
    // filled_in_block holds the block_serial() of the block that last filled the storage, so only
    // the first pass through the declaration in each block overwrites it; later passes in that
    // block return at once and keep what earlier threads wrote.
    const std::uint64_t block = block_serial();
    if (filled_in_block == block) return;
    filled_in_block = block;
    using E = std::remove_cv_t<std::remove_all_extents_t<T>>;
    auto* bytes = reinterpret_cast<unsigned char*>(&storage);
    if constexpr (std::is_floating_point_v<E> || std::is_same_v<E, __half> || std::is_same_v<E, __nv_bfloat16>) {
        std::memset(bytes, 0xff, sizeof(T));
    } else if constexpr (std::is_integral_v<E>) {
        std::memset(bytes, 0xbd, sizeof(T));
    } else {
        // The byte is picked by the parity of its address, not its index, so every 2-byte-aligned
        // word reads the same pattern wherever the storage begins.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = (reinterpret_cast<std::uintptr_t>(bytes + i) & 1) != 0 ? 0xff : 0xbd;
    }
}
}  // namespace vantorel::simt

// Barriers. The call site identifies the barrier: threads waiting at two
// different __syncthreads of one block are divergent.
inline void __syncthreads(std::source_location site = std::source_location::current()) {
    // The result is dropped; the predicate 0 is only a placeholder for the plain barrier.
    vantorel::simt::block_barrier(vantorel::simt::barrier_op::sync, 0, site);
}
inline int __syncthreads_count(int predicate, std::source_location site = std::source_location::current()) {
    return vantorel::simt::block_barrier(vantorel::simt::barrier_op::count, predicate, site);
}
inline int __syncthreads_and(int predicate, std::source_location site = std::source_location::current()) {
    return vantorel::simt::block_barrier(vantorel::simt::barrier_op::all, predicate, site);
}
inline int __syncthreads_or(int predicate, std::source_location site = std::source_location::current()) {
    return vantorel::simt::block_barrier(vantorel::simt::barrier_op::any, predicate, site);
}
// The full mask is the default; a bare sync carries no operand, so 0 is passed as the value.
inline void __syncwarp(unsigned mask = 0xffffffffu) {
    vantorel::simt::warp_collective(vantorel::simt::warp_op::sync, mask, 0);
}
// All three fence scopes map to one sequentially consistent host fence, which covers the narrowest
// and widest cases alike.
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Warp shuffles, for any value of 2, 4 or 8 bytes.
namespace vantorel::simt::detail {
template <class T>
inline T shuffle(warp_op op, unsigned mask, T value, int arg, int width) {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8),
                  "shuffles move values of 2, 4 or 8 bytes");
    // Zeroing first leaves the unused bytes defined: a 2-byte __half fills only the first 2 bytes
    // of the word and the other 6 stay 0.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    bits = warp_collective(op, mask, bits, arg, width);
    // Reads back the first sizeof(T) bytes, the same bytes the operand went into, so the
    // collective must return the chosen value's bits in place.
    T out;
    std::memcpy(&out, &bits, sizeof(T));
    return out;
}
}  // namespace vantorel::simt::detail

template <class T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = 32) {
    return vantorel::simt::detail::shuffle(vantorel::simt::warp_op::shfl_idx, mask, var, src_lane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    // delta is unsigned in CUDA; it travels in the int argument.
    return vantorel::simt::detail::shuffle(vantorel::simt::warp_op::shfl_up, mask, var, static_cast<int>(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
    return vantorel::simt::detail::shuffle(vantorel::simt::warp_op::shfl_down, mask, var, static_cast<int>(delta),
                                           width);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = 32) {
    return vantorel::simt::detail::shuffle(vantorel::simt::warp_op::shfl_xor, mask, var, lane_mask, width);
}

// Votes, matches and warp reductions.
inline int __all_sync(unsigned mask, int predicate) {
    // predicate != 0 turns any nonzero predicate, for example 5, into 1 before the vote.
    return static_cast<int>(vantorel::simt::warp_collective(vantorel::simt::warp_op::vote_all, mask, predicate != 0));
}
inline int __any_sync(unsigned mask, int predicate) {
    return static_cast<int>(vantorel::simt::warp_collective(vantorel::simt::warp_op::vote_any, mask, predicate != 0));
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return static_cast<unsigned>(
        vantorel::simt::warp_collective(vantorel::simt::warp_op::ballot, mask, predicate != 0));
}
inline unsigned __activemask() { return vantorel::simt::active_mask(); }
template <class T>
inline unsigned __match_any_sync(unsigned mask, T value) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>, "__match_any_sync takes a number");
    // The value's bytes, not its numeric value, are passed on; a 4-byte value goes in with 4 zero
    // bytes after it.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    return static_cast<unsigned>(vantorel::simt::warp_collective(vantorel::simt::warp_op::match_any, mask, bits));
}
// Each reduction gets an unsigned and an int overload that reach the same warp_op; the last
// argument is 0 for unsigned and 1 for int, so the collective can tell them apart, and an int such
// as -1 travels as 0xffffffff.
#define VANTOREL_SIMT_REDUCE(name, op)                                                                              \
    inline unsigned name(unsigned mask, unsigned value) {                                                           \
        return static_cast<unsigned>(vantorel::simt::warp_collective(vantorel::simt::warp_op::op, mask, value, 0)); \
    }                                                                                                               \
    inline int name(unsigned mask, int value) {                                                                     \
        return static_cast<int>(static_cast<unsigned>(                                                              \
            vantorel::simt::warp_collective(vantorel::simt::warp_op::op, mask, static_cast<unsigned>(value), 1)));  \
    }
VANTOREL_SIMT_REDUCE(__reduce_add_sync, reduce_add)
VANTOREL_SIMT_REDUCE(__reduce_min_sync, reduce_min)
VANTOREL_SIMT_REDUCE(__reduce_max_sync, reduce_max)
#undef VANTOREL_SIMT_REDUCE
inline unsigned __reduce_and_sync(unsigned mask, unsigned value) {
    return static_cast<unsigned>(vantorel::simt::warp_collective(vantorel::simt::warp_op::reduce_and, mask, value));
}
inline unsigned __reduce_or_sync(unsigned mask, unsigned value) {
    return static_cast<unsigned>(vantorel::simt::warp_collective(vantorel::simt::warp_op::reduce_or, mask, value));
}
inline unsigned __reduce_xor_sync(unsigned mask, unsigned value) {
    return static_cast<unsigned>(vantorel::simt::warp_collective(vantorel::simt::warp_op::reduce_xor, mask, value));
}

// Atomics: real atomics, relaxed as CUDA's are, across every block.
namespace vantorel::simt::detail {
template <class T>
inline std::atomic_ref<T> atomic(T* p) {
    return std::atomic_ref<T>(*p);
}
template <class T, class F>
inline T atomic_update(T* p, F f) {
    std::atomic_ref<T> a(*p);
    // On failure compare_exchange_weak reloads old with the current value, so f is recomputed from
    // it on each retry; weak may also fail spuriously, which the loop absorbs.
    T old = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(old, f(old), std::memory_order_relaxed)) {
    }
    // The value that was replaced, as the CUDA atomics return.
    return old;
}
}  // namespace vantorel::simt::detail

// Also used for float and double, where std::atomic_ref's floating fetch_add applies.
#define VANTOREL_SIMT_ATOMIC_ARITH(T)                                                     \
    inline T atomicAdd(T* p, T v) {                                                       \
        return vantorel::simt::detail::atomic(p).fetch_add(v, std::memory_order_relaxed); \
    }                                                                                     \
    inline T atomicExch(T* p, T v) { return vantorel::simt::detail::atomic(p).exchange(v, std::memory_order_relaxed); }
VANTOREL_SIMT_ATOMIC_ARITH(int)
VANTOREL_SIMT_ATOMIC_ARITH(unsigned)
VANTOREL_SIMT_ATOMIC_ARITH(unsigned long long)
VANTOREL_SIMT_ATOMIC_ARITH(float)
VANTOREL_SIMT_ATOMIC_ARITH(double)
#undef VANTOREL_SIMT_ATOMIC_ARITH

#define VANTOREL_SIMT_ATOMIC_INT(T)                                                                                   \
    inline T atomicMin(T* p, T v) {                                                                                   \
        return vantorel::simt::detail::atomic_update(p, [v](T o) { return v < o ? v : o; });                          \
    }                                                                                                                 \
    inline T atomicMax(T* p, T v) {                                                                                   \
        return vantorel::simt::detail::atomic_update(p, [v](T o) { return v > o ? v : o; });                          \
    }                                                                                                                 \
    inline T atomicAnd(T* p, T v) {                                                                                   \
        return vantorel::simt::detail::atomic(p).fetch_and(v, std::memory_order_relaxed);                             \
    }                                                                                                                 \
    inline T atomicOr(T* p, T v) { return vantorel::simt::detail::atomic(p).fetch_or(v, std::memory_order_relaxed); } \
    inline T atomicXor(T* p, T v) {                                                                                   \
        return vantorel::simt::detail::atomic(p).fetch_xor(v, std::memory_order_relaxed);                             \
    }                                                                                                                 \
    inline T atomicCAS(T* p, T expected, T desired) {                                                                 \
        vantorel::simt::detail::atomic(p).compare_exchange_strong(expected, desired, std::memory_order_relaxed);      \
        return expected;                                                                                              \
    }
VANTOREL_SIMT_ATOMIC_INT(int)
VANTOREL_SIMT_ATOMIC_INT(unsigned)
VANTOREL_SIMT_ATOMIC_INT(unsigned long long)
#undef VANTOREL_SIMT_ATOMIC_INT
inline long long atomicMin(long long* p, long long v) {
    return vantorel::simt::detail::atomic_update(p, [v](long long o) { return v < o ? v : o; });
}
inline long long atomicMax(long long* p, long long v) {
    return vantorel::simt::detail::atomic_update(p, [v](long long o) { return v > o ? v : o; });
}
inline int atomicSub(int* p, int v) {
    return vantorel::simt::detail::atomic(p).fetch_sub(v, std::memory_order_relaxed);
}
inline unsigned atomicSub(unsigned* p, unsigned v) {
    // Unsigned subtraction wraps modulo 2^32: 1 minus 2 leaves 0xffffffff.
    return vantorel::simt::detail::atomic(p).fetch_sub(v, std::memory_order_relaxed);
}
inline unsigned atomicInc(unsigned* p, unsigned limit) {
    // Counts up and wraps to 0 at limit: with limit 3 successive calls see 0, 1, 2, 3 and then 0
    // again.
    return vantorel::simt::detail::atomic_update(p, [limit](unsigned o) { return o >= limit ? 0u : o + 1; });
}
inline unsigned atomicDec(unsigned* p, unsigned limit) {
    // Counts down and wraps to limit at 0; a value above limit is also reset to limit: with limit
    // 3, 0 becomes 3 and 7 becomes 3.
    return vantorel::simt::detail::atomic_update(p,
                                                 [limit](unsigned o) { return o == 0 || o > limit ? limit : o - 1; });
}
inline unsigned short atomicCAS(unsigned short* p, unsigned short expected, unsigned short desired) {
    // compare_exchange_strong overwrites expected with the stored value on failure and leaves it
    // equal on success, so expected ends up holding the old value either way.
    vantorel::simt::detail::atomic(p).compare_exchange_strong(expected, desired, std::memory_order_relaxed);
    return expected;
}

// Odds and ends.
[[noreturn]] inline void __trap() { vantorel::simt::kernel_fault("__trap()"); }
inline long long clock64() {
    // Nanoseconds of std::chrono::steady_clock, not GPU cycles; the value only grows, and only
    // differences between readings mean anything.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Returns at once, without sleeping or handing control to another thread of the block.
inline void __nanosleep(unsigned) {}
