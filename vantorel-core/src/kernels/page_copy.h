#pragma once
// Byte ranges copied between the KV cache's device memory and pinned host
// memory, any number of them in one kernel launch.
#include <ATen/core/Tensor.h>

namespace vantorel {

// segments: pinned int64 [n, 3], row = {device offset, host offset, length} in
// bytes from the data starts of `device` (a contiguous device byte tensor) and
// `host` (a pinned contiguous byte tensor). to_host copies device -> host,
// otherwise host -> device. The GPU reads the table itself through its host
// mapping. Queued on the current stream without waiting: the caller keeps all
// three tensors alive until the stream has passed the copy.
void copy_segments_cuda(const at::Tensor& device, const at::Tensor& host, const at::Tensor& segments,
                        bool to_host);

}  // namespace vantorel
