#pragma once
// Count arithmetic that never wraps. Requests may set cycle_tokens or
// max_tokens near 2^64 to mean "no limit"; sums of such counts stick at the
// largest value instead of wrapping to small ones.
#include <cstdint>
#include <limits>

namespace vantorel {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// ⌈a / b⌉ for b ≥ 1, without forming a + b - 1.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

}  // namespace vantorel
