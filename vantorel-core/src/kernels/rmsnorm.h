#pragma once
// RMS normalisation over the last axis: y = x * rsqrt(mean(x^2) + eps) * weight,
// in float arithmetic for every element type. Every normalisation of the
// models goes through it.
#include <ATen/core/Tensor.h>

namespace vantorel {

// x [..., dim] (float64, float32, float16 or bfloat16), weight [dim] of x's
// type: a new contiguous tensor of x's sizes and type. Queued on the current
// stream.
at::Tensor rmsnorm_cuda(const at::Tensor& x, const at::Tensor& weight, double eps);

}  // namespace vantorel
