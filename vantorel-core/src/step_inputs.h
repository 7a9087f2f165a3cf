#pragma once
// Moving a step's host-built inputs to the device: every copy is
// non-blocking from pinned memory and queued on the current stream.
#include "model/model.h"
#include "staging_buffer.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <span>

namespace vantorel {

// An undefined tensor stays undefined; otherwise the contiguous host
// tensor's device copy, same dtype and sizes, through one non-blocking copy
// of the device layer (counted there on the host backend).
at::Tensor to_device(const at::Tensor& tensor, const at::Device& device);

// The group's device copy. page_tables and logit_rows stay undefined;
// page_mass becomes float32 zeros [total view pages] when the group has
// cu_view_pages.
GroupBatch to_device(const GroupBatch& group, const at::Device& device);
// The same from a group taken from `staging`, once it is uploaded: views of
// the one device copy.
GroupBatch to_device(const GroupBatch& group, const staging_buffer& staging);

// [n] values through a pinned buffer to the device.
at::Tensor rows_on_device(std::span<const std::int64_t> values, at::ScalarType dtype, const at::Device& device);
at::Tensor rows_on_device(std::span<const float> values, at::ScalarType dtype, const at::Device& device);

}  // namespace vantorel
