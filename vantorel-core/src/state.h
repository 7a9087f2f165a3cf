#pragma once
// Where a request stands: the digests of its full pages and the tokens after
// them. Resuming forwards the tail again and finds the pages by digest.
#include "digest.h"

#include <cstdint>
#include <vector>

namespace vantorel {

struct state {
    std::vector<digest> page_hashes;  // one per full page, in view order
    std::vector<std::int64_t> tail;   // fewer than a page
};

}  // namespace vantorel
