#pragma once
// Rotary position embedding of the queries: pair i of each head (channels i
// and i + head_dim / 2) turns by f_i * pos radians. Keys are stored unrotated
// and rotated by the attention kernels as they read them.
#include "kernels/rope_parameters.h"
#include "kernels/rope_tables.h"

#include <ATen/core/Tensor.h>

namespace vantorel {

// x [n_heads, seq, head_dim] (float64, float32, float16 or bfloat16), pos
// int64 [seq]: a new tensor of x's sizes and type, x rotated. Queued on the
// current stream; float arithmetic for every element type.
at::Tensor rope_cuda(const at::Tensor& x, const at::Tensor& pos, const rope_parameters& rope);

}  // namespace vantorel
