// The float64 reference itself, on cases whose results follow from the
// conventions by hand: visibility, head grouping, page tables, rotation by
// view slot, log-sum-exp and mass weights.
#include "reference_attention.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vantorel::testing {
namespace {

const at::TensorOptions i32 = at::dtype(at::kInt);
const at::TensorOptions f64 = at::dtype(at::kDouble);

// No pair rotates.
const rope_parameters no_rotation{.theta = 10000.0, .partial_rotary_factor = 0.0, .llama3_scaling = std::nullopt};
const rope_parameters rotation{.theta = 10000.0, .partial_rotary_factor = 1.0, .llama3_scaling = std::nullopt};

// One sequence of `ctx` slots in pages 3, 1, 4, 0, ... of 8-slot pages, with
// 2 query heads over 1 KV head of head dim 4, and `rows` query rows.
reference_attention_args one_sequence(std::int64_t ctx, std::int64_t rows, const line_pools& pools) {
    const std::int64_t pages = (ctx + 7) / 8;
    at::Tensor table = at::zeros({1, pages}, i32);
    const int order[] = {3, 1, 4, 0, 2, 5};
    for (std::int64_t v = 0; v < pages; ++v) table[0][v] = order[v];
    return {.q = at::randn({rows, 2, 4}, f64),
            .k_pool = pools.k,
            .v_pool = pools.v,
            .page_tables = table,
            .cu_seqlens_q = at::tensor({0, static_cast<int>(rows)}, i32),
            .seqlens_k = at::tensor({static_cast<int>(ctx)}, i32),
            .rope_layout = at::tensor({0, 0, -1}, i32).view({1, 3}),
            .rope = no_rotation,
            .scale = 0.5};
}

// The stored key or value of view slot t under the table above.
at::Tensor slot(const at::Tensor& pool, const at::Tensor& table, std::int64_t t) {
    return pool[table[0][t / 8].item<std::int64_t>()][t % 8][0].to(at::kDouble);
}

TEST(ReferenceAttention, AWindowOfOneSeesOnlyItsOwnSlot) {
    at::manual_seed(1);
    const line_pools pools = make_line_pools(6, 8, 1, 4, at::kDouble);
    reference_attention_args args = one_sequence(21, 5, pools);
    args.sliding_window = 1;
    const reference_attention_result r = reference_attention(args);
    for (std::int64_t i = 0; i < 5; ++i) {
        const std::int64_t pos = 16 + i;
        for (std::int64_t h = 0; h < 2; ++h) {
            EXPECT_TRUE(at::allclose(r.out[i][h], slot(pools.v, args.page_tables, pos))) << i;
            const double logit = 0.5 * at::dot(args.q[i][h], slot(pools.k, args.page_tables, pos)).item<double>();
            EXPECT_NEAR(r.lse[i][h].item<double>(), logit, 1e-12) << i;
        }
    }
}

TEST(ReferenceAttention, CausalSoftmaxOverTheVisibleSlots) {
    at::manual_seed(2);
    const line_pools pools = make_line_pools(6, 8, 1, 4, at::kDouble);
    reference_attention_args args = one_sequence(30, 4, pools);
    args.sliding_window = 9;
    const reference_attention_result r = reference_attention(args);
    for (std::int64_t i = 0; i < 4; ++i) {
        const std::int64_t pos = 26 + i, first = pos - 8;
        for (std::int64_t h = 0; h < 2; ++h) {
            double m = -INFINITY;
            std::vector<double> z;
            for (std::int64_t t = first; t <= pos; ++t) {
                z.push_back(0.5 * at::dot(args.q[i][h], slot(pools.k, args.page_tables, t)).item<double>());
                m = std::max(m, z.back());
            }
            double l = 0;
            at::Tensor out = at::zeros({4}, f64);
            for (std::int64_t t = first; t <= pos; ++t) {
                const double e = std::exp(z[t - first] - m);
                l += e;
                out += e * slot(pools.v, args.page_tables, t);
            }
            EXPECT_NEAR(r.lse[i][h].item<double>(), m + std::log(l), 1e-12);
            EXPECT_TRUE(at::allclose(r.out[i][h], out / l, 1e-12, 1e-12));
        }
    }
}

TEST(ReferenceAttention, MovingPagesWithTheirTableChangesNothing) {
    at::manual_seed(3);
    const line_pools pools = make_line_pools(6, 8, 1, 4, at::kFloat);
    reference_attention_args args = one_sequence(40, 6, pools);
    args.rope = rotation;
    const reference_attention_result before = reference_attention(args);
    // Page p of the pools moves to (p + 2) mod 6, and the table follows it.
    const at::Tensor moved = at::roll(pools.buffer.view({6, -1}), 2, 0).flatten();
    const line_pools shifted{moved, moved.as_strided(pools.k.sizes(), pools.k.strides(), 0),
                             moved.as_strided(pools.v.sizes(), pools.v.strides(), pools.v.storage_offset())};
    args.k_pool = shifted.k;
    args.v_pool = shifted.v;
    args.page_tables = (args.page_tables + 2) % 6;
    const reference_attention_result after = reference_attention(args);
    EXPECT_TRUE(at::allclose(before.out, after.out, 0, 0));
    EXPECT_TRUE(at::allclose(before.lse, after.lse, 0, 0));
}

TEST(ReferenceAttention, KeysRotateAtTheirLayoutsPositions) {
    at::manual_seed(4);
    const line_pools pools = make_line_pools(6, 8, 1, 8, at::kDouble);
    reference_attention_args args = one_sequence(20, 3, pools);
    args.q = at::randn({3, 2, 8}, f64);
    args.rope = rotation;
    // Queries at positions 17-19, rotated there; keys at their slots.
    const at::Tensor raw_q = args.q;
    args.q = reference_rotate_keys(raw_q, {17, 18, 19}, rotation);
    const reference_attention_result at_slots = reference_attention(args);
    // The layout (0, 0, 99) puts every key 100 further on; queries moved as
    // far give the same scores, since only position differences count.
    args.rope_layout = at::tensor({0, 0, 99}, i32).view({1, 3});
    args.q = reference_rotate_keys(raw_q, {117, 118, 119}, rotation);
    const reference_attention_result shifted = reference_attention(args);
    EXPECT_TRUE(at::allclose(at_slots.out, shifted.out, 1e-9, 1e-9));
    EXPECT_TRUE(at::allclose(at_slots.lse, shifted.lse, 1e-9, 1e-9));
    // Keys left unrotated do not.
    args.rope_layout = at::tensor({0, 20, 0}, i32).view({1, 3});  // every key at position 0
    EXPECT_FALSE(at::allclose(at_slots.lse, reference_attention(args).lse, 1e-3, 1e-3));
    // A layout triple moves only the slots it names: (4, 6, 10) rotates slots
    // 4 and 5 at 10 and slot 6 at 11.
    EXPECT_EQ(reference_rope_position({4, 6, 10}, 3), 3);
    EXPECT_EQ(reference_rope_position({4, 6, 10}, 4), 10);
    EXPECT_EQ(reference_rope_position({4, 6, 10}, 5), 10);
    EXPECT_EQ(reference_rope_position({4, 6, 10}, 6), 11);
    EXPECT_EQ(reference_rope_position({4, 6, 10}, 7), 12);
}

TEST(ReferenceAttention, HeadsReadTheirGroupsKvHead) {
    // Equal keys everywhere make every visible slot equally likely, so each
    // output is the mean of the visible values of its KV head.
    const at::Tensor buffer = at::zeros({2 * 8 * 2 * 2 * 4}, f64);
    const at::Tensor k = buffer.as_strided({2, 8, 2, 4}, {128, 4, 64, 1}, 0);
    const at::Tensor v = buffer.as_strided({2, 8, 2, 4}, {128, 4, 64, 1}, 32);
    k.fill_(1.0);
    for (std::int64_t t = 0; t < 16; ++t) {
        v[t / 8][t % 8][0].fill_(static_cast<double>(t));
        v[t / 8][t % 8][1].fill_(100.0 + t);
    }
    reference_attention_args args{.q = at::randn({2, 4, 4}, f64),
                                  .k_pool = k,
                                  .v_pool = v,
                                  .page_tables = at::tensor({0, 1, 0, 1}, i32).view({2, 2}),
                                  .seqlens_k = at::tensor({5, 16}, i32),
                                  .rope_layout = at::tensor({0, 0, -1, 0, 0, -1}, i32).view({2, 3}),
                                  .rope = no_rotation,
                                  .scale = 1.0};
    args.q.fill_(0.25);
    const reference_attention_result r = reference_attention(args);  // decode: row s is sequence s
    for (std::int64_t h = 0; h < 4; ++h) {
        const double offset = h < 2 ? 0.0 : 100.0;
        EXPECT_NEAR(r.out[0][h][0].item<double>(), offset + 2.0, 1e-12);  // slots 0-4
        EXPECT_NEAR(r.out[1][h][3].item<double>(), offset + 7.5, 1e-12);  // slots 0-15
    }
    EXPECT_NEAR(r.lse[0][0].item<double>(), 1.0 + std::log(5.0), 1e-12);
}

TEST(ReferenceAttention, MassWeightsAndRows) {
    // Uniform attention over context 10 with rows at 7, 8, 9 and d = 0.5:
    // weights 1, 2.25 and 5 spread over 8, 9 and 10 slots.
    const line_pools pools = make_line_pools(6, 8, 1, 4, at::kDouble);
    pools.k.fill_(0.5);
    reference_attention_args args = one_sequence(10, 3, pools);
    args.cu_view_pages = at::tensor({1, 3}, i32);
    args.attention_mass_decay = at::tensor({0.5f}, at::dtype(at::kFloat));
    args.total_view_pages = 4;
    reference_attention_result r = reference_attention(args);
    ASSERT_EQ(r.mass.sizes(), (std::vector<std::int64_t>{4, 8, 2}));
    at::Tensor expected = at::zeros({4 * 8, 2}, f64);
    expected.narrow(0, 8, 8).fill_(1.0 / 8 + 2.25 / 9 + 5.0 / 10);
    expected[16].fill_(2.25 / 9 + 5.0 / 10);
    expected[17].fill_(5.0 / 10);
    EXPECT_TRUE(at::allclose(r.mass.view({-1, 2}), expected, 1e-12, 1e-12)) << r.mass;

    // A positive base replaces the counts; d = 1 leaves only the last row.
    args.mass_base = 2.0;
    args.attention_mass_decay = at::tensor({1.0f}, at::dtype(at::kFloat));
    r = reference_attention(args);
    expected.zero_();
    expected.narrow(0, 8, 10).fill_(2.0 / 10);
    EXPECT_TRUE(at::allclose(r.mass.view({-1, 2}), expected, 1e-12, 1e-12)) << r.mass;
}

}  // namespace
}  // namespace vantorel::testing
