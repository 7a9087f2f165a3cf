#pragma once
#include <cstdint>
#include <optional>

namespace vantorel {

struct sampling_params {
    double temperature = 0.0;  // at or below 0: the highest logit
    double top_p = 1.0;        // filters only strictly inside (0, 1)
    std::uint64_t top_k = 0;   // 0: no limit
    std::optional<std::uint64_t> seed;  // absent: drawn at admission
};

}  // namespace vantorel
