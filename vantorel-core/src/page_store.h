#pragma once
// The external store that pages leave for and come back from, keyed by store
// keys (one per page and KV layer).
#include "digest.h"
#include "page.h"

#include <vantorel/task.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantorel {

class page_store {
public:
    virtual ~page_store() = default;

    // Completes on the engine thread's loop with one element per key, in key
    // order: empty when the store lacks the page, otherwise a page of sizes
    // [1, page_size, n_kv_heads, head_dim] in the layer's dtype, on the host
    // or the engine's device (any memory layout). A page that does not fit
    // its line counts as missing.
    virtual task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) = 0;

    // Runs to completion before it returns and may keep the pages as long as
    // it wants. keys[i] names pages[i]; each owner names one such index.
    virtual void put(std::vector<digest>&& keys, std::vector<page>&& pages,
                     std::vector<page_owner>&& owners) = 0;

    // Pages of a fetch's answer could not go into their lines and count as
    // missing; `why` names the first and what was wrong with it. Called on
    // the engine thread, at most once per fetch; it must not throw.
    virtual void refused(const std::string& why) { (void)why; }
};

}  // namespace vantorel
