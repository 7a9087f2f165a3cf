#pragma once
// Loads and stores that the emulator counts: plain accesses on a GPU; on host
// the global ones add their bytes to the launch's traffic and the shared ones
// their wavefronts, while a test or benchmark records it (simt/traffic.h).
// Kernels use them for the accesses whose traffic matters: vector loads and
// stores of global memory, and shared tiles whose layout is meant to avoid
// bank conflicts.
#include "device/kernel.cuh"

namespace vantorel::device {

// A shared access is one instruction of 1, 2, 4, 8 or 16 bytes per thread,
// the widths the bank model counts.
template <class V>
inline constexpr bool one_shared_access = sizeof(V) == 1 || sizeof(V) == 2 || sizeof(V) == 4 || sizeof(V) == 8 ||
                                          sizeof(V) == 16;

template <class V>
__device__ __forceinline__ V load_global(const V* p) {
#if !defined(__CUDACC__)
    simt::detail::count_global(p, sizeof(V), false);
#endif
    return *p;
}

template <class V>
__device__ __forceinline__ void store_global(V* p, const V& v) {
#if !defined(__CUDACC__)
    simt::detail::count_global(p, sizeof(V), true);
#endif
    *p = v;
}

template <class V>
__device__ __forceinline__ V load_shared(const V* p) {
    static_assert(one_shared_access<V>, "a shared access is 1, 2, 4, 8 or 16 bytes");
#if !defined(__CUDACC__)
    simt::detail::count_shared(simt::detail::shared_kind::load, p, sizeof(V));
#endif
    return *p;
}

template <class V>
__device__ __forceinline__ void store_shared(V* p, const V& v) {
    static_assert(one_shared_access<V>, "a shared access is 1, 2, 4, 8 or 16 bytes");
#if !defined(__CUDACC__)
    simt::detail::count_shared(simt::detail::shared_kind::store, p, sizeof(V));
#endif
    *p = v;
}

}  // namespace vantorel::device
