#pragma once
// Small tables that the GPU reads through its host mapping, such as the
// segment lists of the page copies.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <span>

namespace vantorel {

// A pinned CPU int64 tensor [values.size() / 3, 3] holding the values in
// order; values.size() must be a multiple of 3.
at::Tensor pinned_int64(std::span<const std::int64_t> values);

}  // namespace vantorel
