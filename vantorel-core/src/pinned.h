#pragma once
// Host tensors in pinned memory, the source and destination of the engine's
// non-blocking copies.
#include <ATen/core/Tensor.h>

namespace vantorel {

// An uninitialised CPU tensor of the sizes and dtype in pinned memory.
at::Tensor pinned(at::IntArrayRef sizes, at::ScalarType dtype);

// Frees pinned memory of the device layer from a deleter, on whatever thread
// drops the last owner, in the context of the device it was pinned on (see
// device::free_pinned). A failure cannot be returned, and must not stay the
// thread's last error, or the next launch check there would blame its
// kernel: it is cleared and given once as PyTorch's warning (TORCH_WARN),
// naming `what`. Never throws.
void free_pinned_memory(void* p, int device_index, const char* what) noexcept;

}  // namespace vantorel
