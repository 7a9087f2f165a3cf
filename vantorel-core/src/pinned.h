#pragma once
// Host tensors in pinned memory, the source and destination of the engine's
// non-blocking copies.
#include <ATen/core/Tensor.h>

namespace vantorel {

// An uninitialised CPU tensor of the sizes and dtype in pinned memory.
at::Tensor pinned(at::IntArrayRef sizes, at::ScalarType dtype);

}  // namespace vantorel
