// paged_attention with the arguments only the later families pass: no new
// keys (a layer that reads another layer's KV), a sliding window, a key-norm
// weight and a log-sum-exp output, and with a mass weight base other than the
// engine's, against the float64 reference attention.
#include "model/paged_glue.h"

#include "reference_attention.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

using testing::reference_attention;

const at::TensorOptions i32 = at::dtype(at::kInt);

double max_relative_error(const at::Tensor& actual, const at::Tensor& expected) {
    return (actual.to(at::kDouble) - expected).abs().max().item<double>() / expected.abs().max().item<double>();
}

TEST(PagedGlue, ReadsAKvLayerWithoutWritingItAndRaisesThePageMass) {
    at::manual_seed(3);
    const std::int64_t page = 16, n_q_heads = 4, head_dim = 16;
    const testing::line_pools pools = testing::make_line_pools(8, page, 2, head_dim, at::kFloat);
    const at::Tensor before = pools.buffer.clone();
    const rope_parameters rope{.theta = 10000.0};
    const at::Tensor k_norm = 1 + 0.3 * at::randn({head_dim}, at::kFloat);
    const std::int64_t window = 5;

    // Two sequences of 20 and 9 tokens; KV layer 1 holds them, KV layer 0's
    // lines would read other pages.
    const at::Tensor tables = at::tensor({3, 1, 2, 7, 4, 0, 6, 5, 0, 1, 3, 2}, i32).view({2, 2, 3});
    struct group_case {
        const char* what;
        bool prefill;
        at::Tensor cu_seqlens_q;
    };
    const group_case cases[] = {
        {"prefill", true, at::tensor({0, 3, 5}, i32)},
        {"decode", false, at::Tensor()},
    };
    for (const group_case& c : cases) {
        SCOPED_TRACE(c.what);
        GroupBatch g;
        const std::int64_t rows = c.prefill ? 5 : 2;
        g.page_tables = tables;
        g.cu_seqlens_q = c.cu_seqlens_q;
        (c.prefill ? g.prefill_seqlens_k : g.decode_seqlens_k) = at::tensor({20, 9}, i32);
        g.rope_layout = at::tensor({0, 0, -1, 0, 0, -1}, i32).view({2, 3});
        // Pages 0 and 1 are the first sequence's, page 2 the second's; page 1
        // starts the step above anything this layer gives it.
        g.cu_view_pages = at::tensor({0, 2, 3}, i32);
        g.attention_mass_decay = at::tensor({0.5f, 0.25f});
        g.mass_base = 2.5;
        const at::Tensor prior = at::tensor({0.0f, 50.0f, 0.0f});
        g.page_mass = prior.clone();
        const at::Tensor q = at::randn({rows, n_q_heads, head_dim}, at::kFloat);
        const at::Tensor lse = at::empty({rows, n_q_heads}, at::kFloat);

        const at::Tensor out = paged_attention(q, at::Tensor(), at::Tensor(), {pools.k, pools.v}, 1, g,
                                               /*mass_wanted=*/true, 0.3, rope, window, k_norm, lse);

        const auto want = reference_attention({
            .q = q,
            .k_pool = pools.k,
            .v_pool = pools.v,
            .page_tables = tables[1],
            .cu_seqlens_q = c.prefill ? std::optional(c.cu_seqlens_q) : std::nullopt,
            .seqlens_k = c.prefill ? g.prefill_seqlens_k : g.decode_seqlens_k,
            .rope_layout = g.rope_layout,
            .rope = rope,
            .scale = 0.3,
            .sliding_window = window,
            .k_norm_weight = k_norm,
            .cu_view_pages = g.cu_view_pages,
            .attention_mass_decay = g.attention_mass_decay,
            .total_view_pages = 3,
            .mass_base = g.mass_base,
        });
        EXPECT_LE(max_relative_error(out, want.out), 1e-5);
        EXPECT_LE(max_relative_error(lse, want.lse), 1e-5);
        // Each page's head-averaged mass at its most attended slot, or what it
        // held when that was more.
        const at::Tensor page_mass = at::maximum(prior.to(at::kDouble), want.mass.mean(2).amax(1));
        EXPECT_LE(max_relative_error(g.page_mass, page_mass), 1e-5) << g.page_mass << page_mass;
        EXPECT_TRUE(at::equal(pools.buffer, before));
    }
}

}  // namespace
}  // namespace vantorel
