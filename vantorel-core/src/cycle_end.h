#pragma once
#include "state.h"

#include <cstdint>

namespace vantorel {

struct cycle_end {
    state reached;
    // Tokens forwarded for the request since it was submitted, its
    // re-forwarded tail included.
    std::uint64_t token_count = 0;
};

}  // namespace vantorel
