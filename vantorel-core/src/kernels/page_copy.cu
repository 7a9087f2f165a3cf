#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/page_copy_launch.h"

namespace vantorel {
namespace {

// Block b copies segment b. Thread t takes 16-byte words t, t + 256, ... when
// both ends and the length allow it, single bytes t, t + 256, ... otherwise.
__global__ void copy_segments_kernel(std::byte* device, std::byte* host, const std::int64_t* segments,
                                     bool to_host) {
    const std::int64_t* row = segments + 3 * static_cast<std::int64_t>(blockIdx.x);
    const std::int64_t device_offset = row[0];
    const std::int64_t host_offset = row[1];
    const std::int64_t length = row[2];
    const std::byte* src = to_host ? device + device_offset : host + host_offset;
    std::byte* dst = to_host ? host + host_offset : device + device_offset;

    const auto misaligned = (reinterpret_cast<std::uintptr_t>(src) | reinterpret_cast<std::uintptr_t>(dst) |
                             static_cast<std::uintptr_t>(length)) & 15;
    if (misaligned == 0) {
        const auto* s = reinterpret_cast<const uint4*>(src);
        auto* d = reinterpret_cast<uint4*>(dst);
        for (std::int64_t w = threadIdx.x; w < length / 16; w += copy_segments_threads) d[w] = s[w];
    } else {
        for (std::int64_t b = threadIdx.x; b < length; b += copy_segments_threads) dst[b] = src[b];
    }
}

}  // namespace

void launch_copy_segments_kernel(std::byte* device, std::byte* host, const std::int64_t* segments,
                                 unsigned n_segments, bool to_host) {
    device::launch(copy_segments_kernel,
                   {.name = "copy_segments_kernel", .grid = {n_segments}, .block = {copy_segments_threads},
                    .on = device::current_stream()},
                   device, host, segments, to_host);
}

device::error copy_segments_kernel_image() {
    return device::kernel_image(reinterpret_cast<const void*>(copy_segments_kernel));
}

}  // namespace vantorel
