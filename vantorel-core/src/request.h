#pragma once
// One generation request as the engine receives it.
#include "eviction_policy.h"
#include "sampling_params.h"
#include "state.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vantorel {

struct request {
    state initial_state;               // empty for a fresh request
    std::vector<std::int64_t> tokens;  // forwarded after the initial state
    sampling_params sampling;
    std::optional<std::uint64_t> max_tokens;  // tokens to generate
    eviction_policy eviction;
    std::uint64_t request_id = 0;  // owner of every page the request hands over
};

}  // namespace vantorel
