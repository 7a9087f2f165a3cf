#pragma once
// Host tensors in pinned memory, the source and destination of the engine's
// non-blocking copies.
#include <ATen/core/Tensor.h>

namespace vantorel {

// An uninitialised CPU tensor of the sizes and dtype in pinned memory.
at::Tensor pinned(at::IntArrayRef sizes, at::ScalarType dtype);

// Frees pinned memory of the device layer (cudaFreeHost) from a deleter, on
// whatever thread drops the last owner. A failure cannot be returned, and
// must not stay the thread's last error, or the next launch check there
// would blame its kernel: it is cleared and given once as PyTorch's warning
// (TORCH_WARN), naming `what`. Never throws.
void free_pinned_memory(void* p, const char* what) noexcept;

}  // namespace vantorel
