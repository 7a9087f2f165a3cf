#pragma once
// Values and helpers that several of the scheduler's tests use.
#include "fake_model.h"
#include "kv_cache.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vantorel::testing {

inline constexpr std::uint64_t P = 16;  // tokens per page
inline constexpr std::uint32_t none = kv_cache::no_line;
inline constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

inline std::vector<std::int64_t> values(const at::Tensor& t) {
    const at::Tensor c = t.to(at::kLong).contiguous();
    return {c.data_ptr<std::int64_t>(), c.data_ptr<std::int64_t>() + c.numel()};
}

// Two small KV layers; the second one windowed when given a window.
inline std::vector<kv_layer> two_layers(std::optional<std::int64_t> second_window = std::nullopt) {
    return {fake_layer(1, 4, 1), fake_layer(2, 4, 2, false, second_window)};
}

}  // namespace vantorel::testing
