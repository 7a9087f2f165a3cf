#pragma once
// Between page_copy.cpp and page_copy.cu: queues copy_segments_kernel on the
// current stream, one block per segment.
#include "device/device.h"

#include <cstddef>
#include <cstdint>

namespace vantorel {

inline constexpr unsigned copy_segments_threads = 256;

void launch_copy_segments_kernel(std::byte* device, std::byte* host, const std::int64_t* segments,
                                 unsigned n_segments, bool to_host);

// Whether the current device has an image of copy_segments_kernel (see
// device::kernel_image). Every kernel of the build is compiled for the same
// capabilities, so this one answers for all of them.
device::error copy_segments_kernel_image();

}  // namespace vantorel
