#pragma once
// The one header every kernel source includes first. Under nvcc it is the
// CUDA toolkit; on the host backend it is the SIMT emulator's rendering of
// the same language (simt/builtins.h), so one source serves both.
//
// Conventions (see simt/README.md): dynamic shared memory only through
// device::dynamic_shared; inline PTX only in device/ptx.cuh.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__CUDACC__)
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#else
#include "simt/builtins.h"
#endif

// Static shared memory: VANTOREL_STATIC_SHARED(T, name); declares
// `__shared__ T name` in a kernel or device function, T an object or array
// type (`float[16]`). On host its contents are garbage at every block start,
// as on a GPU; a plain `__shared__` keeps the previous block's values there.
// An alignment goes in front: `__align__(16) VANTOREL_STATIC_SHARED(...);`.
#if defined(__CUDACC__)
#define VANTOREL_STATIC_SHARED(T, name) __shared__ ::std::type_identity_t<T> name
#else
#define VANTOREL_STATIC_SHARED(T, name)                           \
    static thread_local ::std::type_identity_t<T> name;           \
    static thread_local ::std::uint64_t name##_vantorel_filled_in; \
    ::vantorel::simt::fresh_static_shared(name, name##_vantorel_filled_in)
#endif

namespace vantorel::device {

// The launch's dynamic shared memory from byte_offset on, as count objects of
// T. The base is 16-byte aligned; on host the range is checked against the
// launch's size and T's alignment.
template <class T>
__device__ __forceinline__ T* dynamic_shared(std::size_t byte_offset, std::size_t count) {
#if defined(__CUDACC__)
    extern __shared__ __align__(16) unsigned char vantorel_dynamic_shared_memory[];
    return reinterpret_cast<T*>(vantorel_dynamic_shared_memory + byte_offset);
#else
    return static_cast<T*>(simt::dynamic_shared(byte_offset, count * sizeof(T), alignof(T)));
#endif
}

// Bytes of dynamic shared memory of the running launch.
__device__ __forceinline__ unsigned dynamic_shared_bytes() {
#if defined(__CUDACC__)
    unsigned bytes;
    asm("mov.u32 %0, %%dynamic_smem_size;" : "=r"(bytes));
    return bytes;
#else
    return static_cast<unsigned>(simt::dynamic_shared_bytes());
#endif
}

}  // namespace vantorel::device
