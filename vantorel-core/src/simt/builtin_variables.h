#pragma once
// threadIdx, blockIdx, blockDim, gridDim and warpSize for host builds. The
// emulator rewrites them at every switch between CUDA threads; fibers never
// move between OS threads, so thread_local storage is exact.
#include "simt/vector_types.h"

inline constinit thread_local uint3 threadIdx{};
inline constinit thread_local uint3 blockIdx{};
inline constinit thread_local dim3 blockDim{};
inline constinit thread_local dim3 gridDim{};
inline constexpr int warpSize = 32;
