#pragma once
// Between rope.cpp and rope.cu: queues rope_kernel of the given instance on
// the current stream.
#include "kernels/kernel_launch.h"

#include <cstdint>

namespace vantorel {

void launch_rope_kernel(element_type type, const launch_shape& shape, const void* x, const std::int64_t* pos,
                        const double* quadrants, void* out, std::int64_t seq, std::int64_t head_dim);

}  // namespace vantorel
