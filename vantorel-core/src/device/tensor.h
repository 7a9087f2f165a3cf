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

// A new device tensor holding a contiguous host tensor's values, queued on
// the current stream as one host-to-device copy. From pinned memory the copy
// is asynchronous: the host tensor must stay alive until the stream has run it.
at::Tensor copy_to_device(const at::Tensor& host, const at::Device& device);
// The same into `to`, an existing device tensor of the same dtype and sizes,
// contiguous or a block of whole-stride rows (columns of a matrix, say).
void copy_to_device(const at::Tensor& host, const at::Tensor& to);
// Queues the copy of a contiguous device tensor into a host tensor of the
// same dtype and sizes (pinned, for the copy to be asynchronous), on the
// current stream.
void copy_to_host(const at::Tensor& from, const at::Tensor& to);

}  // namespace vantorel::device
