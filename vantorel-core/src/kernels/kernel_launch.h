#pragma once
// What an entry point (.cpp, with ATen) hands to its kernel's launch function
// (.cu, without ATen): the element type of the instance and the launch shape.
// Both sides include only this and device/device.h.
#include "device/device.h"

#include <cstddef>

namespace vantorel {

// The element types the floating-point kernels are compiled for.
enum class element_type { float64, float32, float16, bfloat16 };

struct launch_shape {
    device::extent grid;
    device::extent block;
    std::size_t shared_bytes = 0;
};

}  // namespace vantorel
