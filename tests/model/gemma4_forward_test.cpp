// Gemma4Model over the paged cache against the float64 Gemma 4 reference, at
// every step of the schedule: the logits, every pool element (the KV-shared
// layers write nothing, K=V layers store one tensor) and the page mass of the
// full relevance layers.
#include "model/gemma4.h"

#include "dense_support.h"
#include "gemma4_weights.h"
#include "test_placement.h"
#include "paged_fixture.h"
#include "reference_gemma4.h"

#include <ATen/ops/randn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::gemma4_reference;
using testing::paged_fixture;
using testing::step_check;

using testing::F;
using testing::S;

paged_fixture::reference_fns reference_of(const gemma4_reference& reference, std::vector<std::int64_t> relevance) {
    return {
        .pass = [&reference](std::span<const std::int64_t> tokens) { return run_reference(reference, tokens); },
        .page_mass =
            [&reference, relevance](const testing::reference_pass& pass, std::int64_t first_row, std::int64_t rows,
                                    double decay, std::int64_t page_size, std::int64_t view_pages) {
                return reference_page_mass(reference, pass, relevance, first_row, rows, decay, page_size, view_pages);
            },
    };
}

// Five layers, the last two reading the KV of layers 2 and 1; per-layer
// inputs, four experts, K=V full layers, soft-capped logits, a window of 8
// and a quarter of the full layers' pairs rotating.
gemma4_config everything(std::int64_t top_k) {
    gemma4_config c = testing::tiny_gemma4({S, F, S, S, F}, 2);
    c.hidden_size_per_layer_input = 8;
    c.enable_moe_block = true;
    c.top_k_experts = top_k;
    c.attention_k_eq_v = true;
    c.final_logit_softcapping = 5.0;
    return c;
}

gemma4_config with_eps(gemma4_config c, double eps) {
    c.rms_norm_eps = eps;
    return c;
}

gemma4_config plain() {
    gemma4_config c = testing::tiny_gemma4({S, F, S, F});
    c.sliding_window = 4096;
    c.full_rope.partial_rotary_factor = 1.0;
    return c;
}

struct forward_case {
    const char* what;
    gemma4_config config;
    std::size_t kv_layers;
    // Empty: the model's default relevance and no group tracks mass.
    std::vector<std::int64_t> relevance;
    bool every_prefill_row;
    bool decode_row_subset;
    bool own_head = false;  // an untied "lm_head.weight"; else the embedding is the head
};

TEST(Gemma4Forward, MatchesTheReferenceAtEveryStep) {
    const forward_case cases[] = {
        {"plain", plain(), 4, {}, true, false},
        {"plain, its own head", plain(), 4, {}, true, false, true},
        {"everything, two experts per token, some decode rows", everything(2), 3, {1, 4}, false, true, true},
        // A large epsilon, so that the factors in front of a norm count.
        {"everything, one expert per token, a large epsilon", with_eps(everything(1), 0.1), 3, {4}, false, false},
    };
    for (const forward_case& k : cases) {
        SCOPED_TRACE(k.what);
        auto weights = testing::make_gemma4_weights(k.config);
        if (k.own_head) weights.insert("lm_head.weight", at::randn({k.config.vocab_size, k.config.hidden_size}));
        Gemma4Model model(k.config, weights, testing::placement_of(weights));
        const bool mass = !k.relevance.empty();
        if (mass) model.set_relevance_layers(k.relevance);
        ASSERT_EQ(model.kv_layers().size(), k.kv_layers);

        paged_fixture fixture(model.kv_layers(), testing::three_step_schedule(),
                              {.vocab_size = k.config.vocab_size,
                               .decays = mass ? std::vector<float>{0.25f, 0.5f, 1.0f} : std::vector<float>{},
                               .every_prefill_row = k.every_prefill_row,
                               .decode_row_subset = k.decode_row_subset});
        const gemma4_reference reference = testing::make_gemma4_reference(k.config, weights);
        testing::expect_float32_match(fixture.run(model, reference_of(reference, k.relevance)));
    }
}

// bfloat16 with the head sizes of the tensor-core paths (64 for the sliding
// layers, 128 for the full ones) and four query heads over each KV head: the
// grouped expert products, K=V and the key norm at read time, the window and
// the shared layers run in bfloat16. Every token takes every expert: a router
// choice between two nearly equal experts would flip under bfloat16 rounding
// and move the logits far more than the roundings themselves (the choices are
// checked in float32 above and in the expert block's own test).
TEST(Gemma4Forward, BFloat16RunsTheTensorCorePaths) {
    gemma4_config c = everything(4);
    c.hidden_size = 64;
    c.n_heads = 4;
    c.n_kv_heads = 1;
    c.head_dim = 64;
    c.global_n_kv_heads = 1;
    c.global_head_dim = 128;
    c.hidden_size_per_layer_input = 16;
    const auto weights = testing::make_gemma4_weights(c, {}, at::kBFloat16);
    Gemma4Model model(c, weights, testing::placement_of(weights));
    model.set_relevance_layers({1, 4});
    paged_fixture fixture(model.kv_layers(), testing::three_step_schedule(),
                          {.dtype = at::kBFloat16, .vocab_size = c.vocab_size, .decays = {0.25f, 0.5f, 1.0f}});
    const gemma4_reference reference = testing::make_gemma4_reference(c, weights);
    // Some 60 roundings to bfloat16 (u = 2^-8) on the way to the logits leave
    // them a relative error of a few percent: a cosine above 0.999 with the
    // reference, and the same top token wherever the reference's lead is
    // clear. The pools must still hold exactly the written slots.
    const std::vector<step_check> checks = fixture.run(model, reference_of(reference, {1, 4}), 0.05);
    ASSERT_EQ(checks.size(), 3u);
    for (const step_check& check : checks) {
        EXPECT_TRUE(check.groups_match);
        EXPECT_GT(check.min_cosine, 0.999);
        EXPECT_GT(check.argmax_checked, 0);
        EXPECT_EQ(check.argmax_differs, 0);
        EXPECT_EQ(check.kv_misplaced, 0);
    }
}

}  // namespace
}  // namespace vantorel
