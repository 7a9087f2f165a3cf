/*
 * Builds one page shape per KV layer from the engine configuration, each with n_layers 1. From a
 * shape it derives a line's byte count, its sizes and its element strides. line_views lays those
 * strides over a flat buffer to give key and value views of consecutive lines. The strides encode
 * the per-head layout of a key block followed by a value block. checked_line_bytes guards the
 * arithmetic, and line_bytes turns its failure into an exception.
 */
#include "page_shape.h"

#include "dtype_name.h"
#include "engine_config.h"
#include "format.h"
#include "model/model.h"

#include <c10/util/Exception.h>

#include <stdexcept>

namespace vantorel {
namespace {

// Blocks per head in a line: keys and values, or keys alone.
std::int64_t blocks(const page_shape& shape) { return shape.k_eq_v ? 1 : 2; }

}  // namespace

std::vector<page_shape> page_shapes(const engine_config& config, std::span<const kv_layer> kv_layers) {
    std::vector<page_shape> shapes;
    shapes.reserve(kv_layers.size());
    for (const kv_layer& layer : kv_layers)
        shapes.push_back({
            .n_layers = 1,
            .page_size = static_cast<std::int64_t>(config.page_size),
            .n_kv_heads = layer.n_kv_heads,
            .head_dim = layer.head_dim,
            .dtype = config.kv_dtype,
            .k_eq_v = layer.k_eq_v,
        });
    return shapes;
}

std::optional<std::uint64_t> checked_line_bytes(const page_shape& shape) {
    // Starting from the block count makes a keys-only line count half the elements. Each size
    // multiplies in under an overflow check, and a negative size is refused.
    std::int64_t elements = blocks(shape);
    for (const std::int64_t size : {shape.n_layers, shape.page_size, shape.n_kv_heads, shape.head_dim})
        if (size < 0 || __builtin_mul_overflow(elements, size, &elements)) return std::nullopt;
    // Example: 2 blocks x 1 x 16 tokens x 8 heads x 128 channels = 32768 elements, which is 65536
    // bytes at 2 bytes each.
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(elements),
                               static_cast<std::uint64_t>(c10::elementSize(shape.dtype)), &bytes))
        return std::nullopt;
    return bytes;
}

std::uint64_t line_bytes(const page_shape& shape) {
    if (const std::optional<std::uint64_t> bytes = checked_line_bytes(shape)) return *bytes;
    throw std::overflow_error(format("line_bytes: a line of {} x {} x {} x {} elements cannot be counted",
                                     shape.n_layers, shape.page_size, shape.n_kv_heads, shape.head_dim));
}

std::vector<std::int64_t> page_sizes(const page_shape& shape) {
    return {shape.n_layers, shape.page_size, shape.n_kv_heads, shape.head_dim};
}

std::vector<std::int64_t> line_strides(const page_shape& shape) {
    // Example: page_size 16 and head_dim 128 with values give block 2048 and head 4096. With 8
    // heads the strides are {32768, 128, 4096, 1}: a token steps one row within a block, and a
    // head steps over its key and value blocks.
    const std::int64_t block = shape.page_size * shape.head_dim;
    const std::int64_t head = blocks(shape) * block;
    return {shape.n_kv_heads * head, shape.head_dim, head, 1};
}

page line_views(const at::Tensor& buffer, const page_shape& shape, std::int64_t n) {
    // A buffer of another element type would give views that misread every
    // line; as_strided itself refuses a storage too small for n lines.
    TORCH_CHECK(buffer.scalar_type() == shape.dtype, "line_views: the buffer's dtype ",
                dtype_name(buffer.scalar_type()), " is not the line's dtype ", dtype_name(shape.dtype));
    TORCH_CHECK(n >= 0, "line_views: the number of lines ", n, " is negative");
    std::vector<std::int64_t> sizes = page_sizes(shape);
    // Only the leading size changes, so n lines lie end to end, each one line stride apart.
    sizes[0] = n;
    const std::vector<std::int64_t> strides = line_strides(shape);
    const std::int64_t offset = buffer.storage_offset();
    at::Tensor k = buffer.as_strided(sizes, strides, offset);
    // A keys-only layer returns the same view twice, as its v.
    if (shape.k_eq_v) return {k, k};
    // The values begin one key block after the keys, page_size*head_dim elements on, and share the
    // keys' strides, so each head's value block follows its key block.
    at::Tensor v = buffer.as_strided(sizes, strides, offset + shape.page_size * shape.head_dim);
    return {std::move(k), std::move(v)};
}

}  // namespace vantorel
