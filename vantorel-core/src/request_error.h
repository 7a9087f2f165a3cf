#pragma once
#include <cstdint>

namespace vantorel {

enum class request_error : std::uint32_t {
    MISS = 0,         // a page of the initial state is neither cached nor in the store
    OOM = 1,          // too few KV lines, or no host memory for the step's new pages
    CANCELLED = 2,    // cancelled() turned true
    LOOP_EXITED = 3,  // the engine's loop stopped first
};

}  // namespace vantorel
