#pragma once
// The device layer's view of tensors: what counts as a device tensor and as
// pinned host memory on the configured backend.
#include <ATen/core/Tensor.h>

namespace vantorel::device {

// A tensor in the backend's device memory (CUDA; CPU tensors on host).
bool is_device_tensor(const at::Tensor& t);
// A tensor in pinned host memory.
bool is_pinned(const at::Tensor& t);
// The torch device that stands for device index i.
at::Device torch_device(int device_index);

}  // namespace vantorel::device
