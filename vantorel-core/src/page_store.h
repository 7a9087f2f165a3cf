#pragma once
// The external store that pages leave for and come back from, keyed by store
// keys (one per page and KV layer).
#include "digest.h"
#include "page.h"

#include <vantorel/task.h>

#include <optional>
#include <span>
#include <vector>

namespace vantorel {

class page_store {
public:
    virtual ~page_store() = default;

    // Completes on the engine thread's loop with one element per key, in key
    // order: empty when the store lacks the page, otherwise a host page of
    // sizes [1, page_size, n_kv_heads, head_dim] in the layer's dtype (any
    // memory layout).
    virtual task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) = 0;

    // Runs to completion before it returns and may keep the pages as long as
    // it wants. keys[i] names pages[i]; each owner names one such index.
    virtual void put(std::vector<digest>&& keys, std::vector<page>&& pages,
                     std::vector<page_owner>&& owners) = 0;
};

}  // namespace vantorel
