#pragma once
#include <cstdint>
#include <optional>

namespace vantorel {

// The request's seed, or a fresh random one from the system's entropy
// source when it has none.
std::uint64_t sampling_seed(std::optional<std::uint64_t> seed);

}  // namespace vantorel
