#pragma once
// Between rmsnorm.cpp and rmsnorm.cu: queues rmsnorm_kernel of the given
// instance on the current stream.
#include "kernels/kernel_launch.h"

#include <cstdint>

namespace vantorel {

void launch_rmsnorm_kernel(element_type type, const launch_shape& shape, const void* x, const void* weight,
                           void* out, std::int64_t dim, double eps);

}  // namespace vantorel
