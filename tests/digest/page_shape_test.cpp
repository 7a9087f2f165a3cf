// The line layout is shared by the KV pools, the host pages and the copies
// between them: a write through a pool view must land at the byte the layout
// names, and the key and value views together must cover each line exactly.
#include "engine_config.h"
#include "model/model.h"
#include "page_shape.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vantorel {
namespace {

page_shape shape_of(std::int64_t page_size, std::int64_t heads, std::int64_t dim, c10::ScalarType dtype,
                 bool k_eq_v) {
    return {.n_layers = 1, .page_size = page_size, .n_kv_heads = heads, .head_dim = dim,
            .dtype = dtype, .k_eq_v = k_eq_v};
}

TEST(PageShape, LineBytes) {
    // Bytes per line are page_size * heads * dim * element size, doubled unless k_eq_v: 16 * 8 *
    // 128 * 2 * 2 = 65536, halved to 32768 with k_eq_v, doubled to 131072 for float.
    EXPECT_EQ(line_bytes(shape_of(16, 8, 128, c10::kBFloat16, false)), 65536u);
    EXPECT_EQ(line_bytes(shape_of(16, 8, 128, c10::kBFloat16, true)), 32768u);
    EXPECT_EQ(line_bytes(shape_of(16, 8, 128, c10::kHalf, false)), 65536u);
    EXPECT_EQ(line_bytes(shape_of(16, 8, 128, c10::kFloat, false)), 131072u);
    EXPECT_EQ(line_bytes(shape_of(32, 1, 512, c10::kFloat, true)), 32u * 512 * 4);
    // A dtype with no known element size is refused with a c10::Error.
    EXPECT_THROW(line_bytes(shape_of(16, 8, 128, static_cast<c10::ScalarType>(120), false)), c10::Error);
}

// A line whose size does not fit in its counts is refused, never wrapped.
TEST(PageShape, LineBytesThatCannotBeCounted) {
    // big is 2^31, so big * big is 2^62 elements, which sit right at the limits of int64 element
    // counts and uint64 byte counts.
    constexpr std::int64_t big = std::int64_t{1} << 31;
    struct row {
        page_shape s;
        std::optional<std::uint64_t> bytes;
    };
    const row rows[] = {
        {shape_of(big, big, 1, c10::kByte, true), std::uint64_t{1} << 62},
        {shape_of(big, big, 2, c10::kByte, true), std::nullopt},              // 2^63 elements: past int64
        {shape_of(big, big, 1, c10::kByte, false), std::nullopt},             // keys and values: 2^63 elements
        {shape_of(big, big / 2, 1, c10::kFloat, false), std::nullopt},        // 2^62 elements, 2^64 bytes
        {shape_of(big, big / 4, 1, c10::kFloat, false), std::uint64_t{1} << 63},
        {shape_of(-16, -8, 128, c10::kFloat, false), std::nullopt},           // negative sizes, positive product
        {shape_of(16, 0, 128, c10::kFloat, false), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.bytes));
        // checked_line_bytes returns nothing when the size cannot be counted, and line_bytes then
        // throws overflow_error instead.
        EXPECT_EQ(checked_line_bytes(r.s), r.bytes);
        if (r.bytes) {
            EXPECT_EQ(line_bytes(r.s), *r.bytes);
        } else {
            EXPECT_THROW(line_bytes(r.s), std::overflow_error);
        }
    }
}

TEST(PageShape, ShapesComeFromConfigAndLayers) {
    engine_config config;
    config.page_size = 32;
    config.kv_dtype = c10::kHalf;
    const std::vector<kv_layer> layers{
        {.n_kv_heads = 8, .head_dim = 128, .n_q_heads = 32, .k_eq_v = false, .sliding_window = 512},
        {.n_kv_heads = 2, .head_dim = 512, .n_q_heads = 16, .k_eq_v = true, .sliding_window = {}},
    };
    // One shape per layer, with n_layers 1 and page size and dtype from the config, and heads, dim
    // and k_eq_v from the layer.
    const std::vector<page_shape> shapes = page_shapes(config, layers);
    ASSERT_EQ(shapes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(shapes[i].n_layers, 1);
        EXPECT_EQ(shapes[i].page_size, 32);
        EXPECT_EQ(shapes[i].n_kv_heads, layers[i].n_kv_heads);
        EXPECT_EQ(shapes[i].head_dim, layers[i].head_dim);
        EXPECT_EQ(shapes[i].dtype, c10::kHalf);
        EXPECT_EQ(shapes[i].k_eq_v, layers[i].k_eq_v);
    }
    EXPECT_TRUE(page_shapes(config, {}).empty());
}

TEST(PageShape, HostPageViews) {
    for (bool k_eq_v : {false, true}) {
        const page_shape s = shape_of(16, 4, 64, c10::kBFloat16, k_eq_v);
        EXPECT_EQ(page_sizes(s), (std::vector<std::int64_t>{1, 16, 4, 64}));
        const std::int64_t f = k_eq_v ? 1 : 2;
        // Per line: line stride H * f * P * D, token stride D, head stride f * P * D, dim stride
        // 1, so each head holds all its keys for the page, then its values.
        const std::vector<std::int64_t> strides{4 * f * 16 * 64, 64, f * 16 * 64, 1};
        EXPECT_EQ(line_strides(s), strides);

        // The buffer holds exactly one line: line_bytes / 2 elements for a 2-byte dtype.
        const at::Tensor buffer = at::zeros({static_cast<std::int64_t>(line_bytes(s) / 2)}, at::kBFloat16);
        const page p = line_views(buffer, s, 1);
        EXPECT_EQ(p.k.sizes(), (c10::IntArrayRef{1, 16, 4, 64}));
        EXPECT_EQ(p.k.strides(), c10::IntArrayRef(strides));
        EXPECT_EQ(p.k.data_ptr(), buffer.data_ptr());
        if (k_eq_v) {
            EXPECT_TRUE(p.v.is_same(p.k));
        } else {
            EXPECT_EQ(p.v.sizes(), p.k.sizes());
            EXPECT_EQ(p.v.strides(), p.k.strides());
            // Values start P * D = 1024 elements after the keys inside each head's block.
            EXPECT_EQ(p.v.storage_offset() - p.k.storage_offset(), 16 * 64);
        }
    }
}

// Every key and value gets a distinct id; each id must sit at the element
// the layout names, and the line must hold nothing else.
TEST(PageShape, PoolWritesLandWhereTheLayoutSays) {
    constexpr std::int64_t P = 3, H = 2, D = 4, lines = 3;
    constexpr std::int64_t pad = 5;  // the pools start past a storage offset
    for (c10::ScalarType dtype : {c10::kFloat, c10::kHalf, c10::kBFloat16}) {
        for (bool k_eq_v : {false, true}) {
            SCOPED_TRACE(testing::Message() << dtype << (k_eq_v ? " k_eq_v" : ""));
            const page_shape s = shape_of(P, H, D, dtype, k_eq_v);
            const std::int64_t f = k_eq_v ? 1 : 2;
            const std::int64_t line = static_cast<std::int64_t>(line_bytes(s) / c10::elementSize(dtype));
            // In elements a line is H * f * P * D, the key and value blocks of every head.
            ASSERT_EQ(line, H * f * P * D);

            const at::Tensor memory = at::zeros({pad + lines * line}, dtype);
            const at::Tensor buffer = memory.slice(0, pad);
            const page pools = line_views(buffer, s, lines);
            ASSERT_EQ(pools.k.sizes(), (c10::IntArrayRef{lines, P, H, D}));
            // The ids run 1 to 72, and the values get 101 to 172, all small enough for float16 and
            // bfloat16 to hold exactly.
            const at::Tensor ids = at::arange(1, 1 + lines * P * H * D, at::kFloat).reshape({lines, P, H, D});
            pools.k.copy_(ids);
            if (!k_eq_v) pools.v.copy_(ids + 100);

            // Converting to float lets one loop compare every dtype against the float ids.
            const at::Tensor flat = memory.to(at::kFloat).contiguous();
            const float* m = flat.data_ptr<float>();
            const float* id = ids.data_ptr<float>();
            for (std::int64_t i = 0; i < pad; ++i) EXPECT_EQ(m[i], 0.0f) << "before the buffer";
            std::vector<int> seen(lines * line, 0);
            for (std::int64_t i = 0; i < lines; ++i)
                for (std::int64_t t = 0; t < P; ++t)
                    for (std::int64_t h = 0; h < H; ++h)
                        for (std::int64_t d = 0; d < D; ++d) {
                            const float want = id[((i * P + t) * H + h) * D + d];
                            // Key position: line i, head block h * f * P * D, then token t * D and
                            // dim d; values sit the same but P * D further on.
                            const std::int64_t key = i * line + h * f * P * D + t * D + d;
                            EXPECT_EQ(m[pad + key], want) << "key " << i << ',' << t << ',' << h << ',' << d;
                            ++seen[key];
                            if (k_eq_v) continue;
                            const std::int64_t value = i * line + h * 2 * P * D + P * D + t * D + d;
                            EXPECT_EQ(m[pad + value], want + 100) << "value " << i << ',' << t << ',' << h << ',' << d;
                            ++seen[value];
                        }
            // Each element counted exactly once shows the keys and values cover the line with no
            // gap or overlap.
            for (std::size_t e = 0; e < seen.size(); ++e) EXPECT_EQ(seen[e], 1) << "element " << e;
            // Byte-level reading of one key of the last line, as the copies see it.
            const std::int64_t t = 2, h = 1, d = 3, i = lines - 1;
            // The byte offset is i * line_bytes plus the element index times the element size, as
            // a byte-level copy would compute it.
            const std::size_t at_byte = i * line_bytes(s) + (h * f * P * D + t * D + d) * c10::elementSize(dtype);
            const at::Tensor one = at::empty({1}, dtype);
            std::memcpy(one.data_ptr(), static_cast<const char*>(buffer.data_ptr()) + at_byte, c10::elementSize(dtype));
            EXPECT_EQ(one.item<float>(), id[((i * P + t) * H + h) * D + d]);
        }
    }
}

TEST(PageShape, LargeLinesUseTheWholeLayout) {
    // One write far into a real-sized pool line.
    const page_shape s = shape_of(16, 8, 128, c10::kBFloat16, false);
    const std::int64_t lines = 2;
    const at::Tensor bytes = at::zeros({lines * static_cast<std::int64_t>(line_bytes(s))}, at::kByte);
    page pools = line_views(bytes.view(at::kBFloat16), s, lines);
    pools.v.index_put_({1, 15, 7, 127}, 3.0);
    const std::int64_t element = 1 * (8 * 2 * 16 * 128) + 7 * 2 * 16 * 128 + 16 * 128 + 15 * 128 + 127;
    const at::Tensor nonzero = bytes.view(at::kBFloat16).nonzero();
    // Exactly one nonzero element, at the computed index, shows the write touched nothing else in
    // either line.
    ASSERT_EQ(nonzero.size(0), 1);
    EXPECT_EQ(nonzero.item<std::int64_t>(), element);
}

TEST(PageShape, BadBuffersAreRefused) {
    const page_shape s = shape_of(4, 2, 8, c10::kHalf, false);
    const std::int64_t line = static_cast<std::int64_t>(line_bytes(s) / 2);
    // A buffer one element short of two lines is refused.
    EXPECT_THROW(line_views(at::zeros({2 * line - 1}, at::kHalf), s, 2), c10::Error);
    try {
        line_views(at::zeros({2 * line}, at::kFloat), s, 1);
        ADD_FAILURE() << "a float32 buffer for float16 lines was taken";
    } catch (const c10::Error& e) {
        EXPECT_EQ(e.msg(), "line_views: the buffer's dtype torch.float32 is not the line's dtype torch.float16");
    }
    EXPECT_NO_THROW(line_views(at::zeros({2 * line}, at::kHalf), s, 2));
    // Zero lines over an empty buffer is accepted.
    EXPECT_NO_THROW(line_views(at::zeros({0}, at::kHalf), s, 0));
}

}  // namespace
}  // namespace vantorel
