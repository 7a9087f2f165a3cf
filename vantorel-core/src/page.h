#pragma once
// One page of one KV layer as tensors, and the records of handing pages over.
#include <ATen/core/Tensor.h>

#include <cstdint>

namespace vantorel {

// k and v are [1, page_size, n_kv_heads, head_dim] in the KV dtype; for a
// layer whose values are its keys, v is the same tensor as k. The tensors keep
// the page's memory alive, host pool blocks included.
struct page {
    at::Tensor k;
    at::Tensor v;
};

// Names a request that produced page `page_index` of a hand-over's key and
// page lists.
struct page_owner {
    std::uint64_t owner = 0;
    std::uint64_t page_index = 0;
};

enum class page_error {
    missing = 0,  // neither on the device nor in the store
    no_room = 1,  // too few lines, or no host memory for a hand-over
};

}  // namespace vantorel
