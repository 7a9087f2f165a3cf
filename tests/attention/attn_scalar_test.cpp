// The float32 attention path: prefill and decode against the float64
// reference over a table of calls, a float16 batch on the same kernel, and
// what the launcher refuses or skips.
#include "kernels/paged_common.h"

#include "attn_call.h"
#include "attn_checks.h"
#include "decode_checks.h"
#include "launch_checks.h"
#include "seeded_tensors.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>

namespace vantorel::attn {
namespace {

using testing::all_near;
using testing::attn_call;
using testing::attn_shape;
using testing::launches_of;

struct named_spec {
    const char* what;
    attn_shape shape;
};

// Output, log-sum-exp and mass of a finished call against the reference;
// mass entries that no visible slot reaches keep the sentinel exactly.
void expect_matches_reference(const attn_call& c, const at::Tensor& out, const std::string& what) {
    const testing::reference_attention_result ref = c.reference();
    const testing::attn_bounds b = testing::bounds_of(c.shape);
    EXPECT_EQ(out.scalar_type(), c.shape.dtype) << what;
    EXPECT_TRUE(all_near(out, ref.out, b.out_abs, b.out_rel)) << what << ": output";
    if (c.lse_capture) {
        EXPECT_TRUE(all_near(*c.lse_capture, ref.lse, b.lse_abs, 0)) << what << ": log-sum-exp";
    }
    if (!c.mass) return;
    EXPECT_TRUE(all_near(c.mass->to(at::kDouble) - testing::kMassSentinel, ref.mass, b.mass_abs, b.mass_rel))
        << what << ": mass";
    const at::Tensor untouched = c.mass->masked_select(c.reached.logical_not());
    EXPECT_TRUE(untouched.eq(testing::kMassSentinel).all().item<bool>())
        << what << ": " << untouched.ne(testing::kMassSentinel).sum().item<std::int64_t>()
        << " mass entries outside the visible slots changed";
}

TEST(AttnScalar, Float32CallsMatchTheReference) {
    const named_spec cases[] = {
        {"three decode rows seeing 300, 40 and 1 slots",
         {.decode = true, .seqlens_k = {300, 40, 1}, .decay = {0.5f, 0.1f, 1.0f}}},
        {"decode with window 8 and a key-norm weight, page size 32, padded pools",
         {.decode = true, .page_size = 32, .head_dim = 96, .n_q_heads = 6, .n_kv_heads = 3,
          .seqlens_k = {100, 5, 33}, .sliding_window = 8, .k_norm_weight = true, .padded_pools = true}},
        {"prefill with sequences without rows in cu_seqlens_q",
         {.q_counts = {0, 3, 0, 5}, .seqlens_k = {7, 10, 4, 40}}},
        {"prefill with window 1 and a mass base, page size 32",
         {.page_size = 32, .q_counts = {4, 2}, .seqlens_k = {4, 70}, .sliding_window = 1, .mass_base = 2.5}},
        {"prefill with window 8 late in 300 slots",
         {.q_counts = {6, 1}, .seqlens_k = {300, 9}, .sliding_window = 8, .decay = {0.3f, 1.0f}}},
        {"prefill with rotary layout (4, 6, 10), a key-norm weight and half the pairs rotated",
         {.head_dim = 128, .q_counts = {3, 2}, .seqlens_k = {20, 9}, .layouts = {{4, 6, 10}, {0, 0, -1}},
          .k_norm_weight = true,
          .rope = {.theta = 500000.0, .partial_rotary_factor = 0.5, .llama3_scaling = std::nullopt}}},
        {"prefill rows seeing 299 and 300 slots, keys that are the values, padded pools",
         {.head_dim = 256, .n_q_heads = 2, .n_kv_heads = 1, .q_counts = {2, 1}, .seqlens_k = {300, 40},
          .k_eq_v = true, .padded_pools = true}},
        {"32 query heads over one KV head, no log-sum-exp, no mass",
         {.head_dim = 32, .n_q_heads = 32, .n_kv_heads = 1, .q_counts = {2}, .seqlens_k = {50},
          .lse_capture = false, .mass = false}},
    };
    for (const named_spec& nc : cases) {
        const attn_call c(nc.shape);
        at::Tensor out;
        const auto trace = launches_of([&] { out = c.run(); });
        ASSERT_EQ(trace.size(), 1u) << nc.what;
        EXPECT_EQ(trace[0].name, "attn_scalar_kernel") << nc.what;
        EXPECT_EQ(trace[0].grid, (device::extent{static_cast<unsigned>(c.q.size(0) * nc.shape.n_q_heads)})) << nc.what;
        EXPECT_EQ(trace[0].block, (device::extent{128})) << nc.what;
        EXPECT_EQ(trace[0].shared_bytes, static_cast<std::size_t>(8 * nc.shape.head_dim + 512)) << nc.what;
        expect_matches_reference(c, out, nc.what);
    }
}

TEST(AttnScalar, ResultsInEveryThreadOrder) {
    // The order of float atomics is the threads' order here, by design: each
    // block merges its 128 threads' accumulators into the output with shared
    // atomics (up to 128 terms, together below max |v| < 5 times the sum of
    // weights), and every row adds its mass with global atomics. Those move
    // within the rounding of their sums; the log-sum-exp comes from a fixed
    // tree, bit for bit.
    const testing::order_tolerance out{.abs = 128 * 5 * 0x1p-24, .rel = 0};
    const testing::order_tolerance mass{.abs = 0, .rel = 0x1p-20};
    const attn_shape shapes[] = {
        {.decode = true, .seqlens_k = {300, 40, 1}, .decay = {0.5f, 0.1f, 1.0f}},
        {.page_size = 32, .q_counts = {3, 5}, .seqlens_k = {40, 300}, .decay = {0.3f, 1.0f}},
    };
    for (const attn_shape& shape : shapes) {
        const attn_call c(shape);
        EXPECT_TRUE(testing::same_under_seeds(
            [&] {
                const testing::decode_outputs r = testing::run_fresh(c, 0);
                return std::vector{r.out, r.lse, r.mass};
            },
            {out, {}, mass}))
            << testing::describe(shape);
    }
}

TEST(AttnScalar, ASequenceWithTooFewMassRowsAddsNoMass) {
    // Sequence 0 needs 5 pages of mass for its 70 slots; given only rows 3 to
    // 6, its last page would land in sequence 1's rows, which start at 7.
    attn_call c({.q_counts = {2, 3}, .seqlens_k = {70, 30}});
    ASSERT_TRUE(c.cu_view_pages->equal(at::tensor({1, 7, 9}, at::kInt)));
    const testing::reference_attention_result ref = c.reference();
    c.cu_view_pages = at::tensor({3, 7, 9}, at::kInt);
    const at::Tensor out = c.run();

    const testing::attn_bounds b = testing::bounds_of(c.shape);
    EXPECT_TRUE(all_near(out, ref.out, b.out_abs, 0));
    const at::Tensor ours = c.mass->narrow(0, 7, 2);
    EXPECT_TRUE(all_near(ours.to(at::kDouble) - testing::kMassSentinel, ref.mass.narrow(0, 7, 2), b.mass_abs,
                         b.mass_rel));
    EXPECT_TRUE(c.mass->narrow(0, 0, 7).eq(testing::kMassSentinel).all().item<bool>());
    EXPECT_TRUE(c.mass->narrow(0, 9, 1).eq(testing::kMassSentinel).all().item<bool>());
}

TEST(AttnScalar, AFloat16BatchOnTheLauncherComputesInFloat) {
    const attn_call c({.dtype = at::kHalf, .q_counts = {3, 1}, .seqlens_k = {45, 17}, .k_norm_weight = true});
    const PagedAttnBatch batch = c.batch();
    const auto trace = launches_of([&] { launch_attn_scalar(batch, device::current_stream()); });
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].name, "attn_scalar_kernel");
    expect_matches_reference(c, batch.out, "float16");
}

TEST(AttnScalar, RefusesBeforeLaunching) {
    // Only the four floating types have instances.
    const attn_call ints({.dtype = at::kInt, .q_counts = {1}, .seqlens_k = {3}, .mass = false});
    const PagedAttnBatch batch = ints.batch();
    testing::expect_no_launch([&] {
        EXPECT_TRUE(testing::raises<c10::NotImplementedError>(
            [&] { launch_attn_scalar(batch, device::current_stream()); },
            "\"attn_scalar\" not implemented for torch.int32"));
    });
    // Page sizes other than 16 and 32, through the prefill entry point.
    const attn_call eight({.page_size = 8, .q_counts = {2}, .seqlens_k = {20}});
    testing::expect_no_launch([&] {
        EXPECT_TRUE(testing::raises([&] { eight.run(); },
                                    "attn_scalar: unsupported page_size 8 (compiled for 16 and 32)"));
    });
}

TEST(AttnScalar, NoBlocksNoLaunch) {
    // No query heads: nothing to compute, and no empty grid left behind as a
    // launch error for some later check.
    const attn_call headless({.n_q_heads = 0, .q_counts = {2}, .seqlens_k = {5}});
    testing::expect_no_launch([&] { EXPECT_EQ(headless.run().numel(), 0); });
    // Sequences without rows, and rows without sequences (which the entry
    // points never hand over: nothing would say where the rows belong).
    const attn_call rowless({.q_counts = {0, 0}, .seqlens_k = {4, 9}});
    testing::expect_no_launch([&] { launch_attn_scalar(rowless.batch(), device::current_stream()); });
    attn_call seqless({.q_counts = {}, .seqlens_k = {}});
    seqless.q = at::randn({2, 4, 64});
    seqless.lse_capture = at::empty({2, 4});
    testing::expect_no_launch([&] { launch_attn_scalar(seqless.batch(), device::current_stream()); });
}

}  // namespace
}  // namespace vantorel::attn
