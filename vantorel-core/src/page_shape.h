#pragma once
// The shape of one KV layer's line (the keys and values of one page) and the
// views through which lines are seen.
//
// Inside a line each KV head has a [page_size][head_dim] block of keys
// followed by a block of values of the same shape (no value block when the
// layer's values are its keys).
#include "page.h"

#include <c10/core/ScalarType.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantorel {

struct engine_config;
struct kv_layer;

struct page_shape {
    std::int64_t n_layers = 1;
    std::int64_t page_size = 0;
    std::int64_t n_kv_heads = 0;
    std::int64_t head_dim = 0;
    c10::ScalarType dtype = c10::ScalarType::Undefined;
    bool k_eq_v = false;
};

// One shape per KV layer, in KV layer order.
std::vector<page_shape> page_shapes(const engine_config& config, std::span<const kv_layer> kv_layers);

// The bytes of one line: n_layers * page_size * n_kv_heads * head_dim
// elements, twice unless the values are the keys. Nothing when a size is
// negative or the line's element count does not fit in int64, or its bytes in
// 64 bits.
std::optional<std::uint64_t> checked_line_bytes(const page_shape& shape);
// The same for a shape whose line can be counted (every shape a KV cache
// accepted); any other throws std::overflow_error.
std::uint64_t line_bytes(const page_shape& shape);

// {n_layers, page_size, n_kv_heads, head_dim}
std::vector<std::int64_t> page_sizes(const page_shape& shape);
// Element strides of (line, token, head, channel).
std::vector<std::int64_t> line_strides(const page_shape& shape);

// `buffer`, from its storage offset on, seen as n consecutive lines:
// [n, page_size, n_kv_heads, head_dim] key and value views. Copies nothing.
page line_views(const at::Tensor& buffer, const page_shape& shape, std::int64_t n);

}  // namespace vantorel
