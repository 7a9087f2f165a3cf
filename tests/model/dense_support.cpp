/*
 * Builds the small dense-model fixtures the tests share: a fixed-size configuration, a seeded
 * dictionary of random weights under checkpoint-style names, and the float32 tolerance check over
 * a three-step run. dense_weights draws every tensor from one CPU generator in a fixed order. The
 * same seed and configuration therefore always give the same dictionary, and adding or reordering
 * an insert changes every tensor drawn after it. Values are drawn in float64 and cast to the
 * requested dtype only at the end.
 */
#include "dense_support.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace vantorel::testing {

// Two query heads share each KV head. The query width n_heads * head_dim equals hidden only at the
// default head_dim of 16.
model_config tiny_dense(std::string architecture, const rope_parameters& rope, std::int64_t n_layers,
                        std::int64_t head_dim) {
    return {.architecture = std::move(architecture),
            .n_layers = n_layers,
            .n_heads = 4,
            .n_kv_heads = 2,
            .head_dim = head_dim,
            .hidden = 64,
            .intermediate = 96,
            .vocab_size = 80,
            .rope = rope,
            .rms_eps = 1e-5};
}

weight_map dense_weights(const model_config& c, c10::ScalarType dtype, bool own_head, std::uint64_t seed) {
    // All three lambdas draw from this one generator, so the order of the inserts below fixes
    // every value.
    at::Generator gen = at::detail::createCPUGenerator(seed);
    auto normal = [&](std::vector<std::int64_t> sizes, double std) {
        return (at::randn(sizes, gen, at::dtype(at::kDouble)) * std).to(dtype);
    };
    // Norm weights scatter around 1 with standard deviation 0.2.
    auto norm = [&](std::int64_t n) { return (1 + at::randn({n}, gen, at::dtype(at::kDouble)) * 0.2).to(dtype); };
    // Between 0.25 and 2.5: a norm that loses its weight, or normalises the
    // wrong span, changes the attention.
    auto far_norm = [&](std::int64_t n) {
        // at::rand is uniform in [0, 1), so the weights lie in [0.25, 2.5).
        return (0.25 + 2.25 * at::rand({n}, gen, at::dtype(at::kDouble))).to(dtype);
    };
    const std::int64_t q = c.n_heads * c.head_dim, kv = c.n_kv_heads * c.head_dim;
    // With hidden 64, in is 0.125. A std of in keeps a projection of unit-sized inputs near 1. The
    // q and k projections get twice that, which sharpens the attention scores.
    const double in = 1 / std::sqrt(static_cast<double>(c.hidden));
    weight_map w;
    w.insert("model.embed_tokens.weight", normal({c.vocab_size, c.hidden}, 1));
    w.insert("model.norm.weight", norm(c.hidden));
    // Without own_head the dictionary holds no "lm_head.weight" at all.
    if (own_head) w.insert("lm_head.weight", normal({c.vocab_size, c.hidden}, 2 * in));
    for (std::int64_t i = 0; i < c.n_layers; ++i) {
        // For example "model.layers.0.", so names read "model.layers.0.self_attn.q_proj.weight".
        const std::string p = "model.layers." + std::to_string(i) + ".";
        w.insert(p + "input_layernorm.weight", norm(c.hidden));
        w.insert(p + "post_attention_layernorm.weight", norm(c.hidden));
        w.insert(p + "self_attn.q_proj.weight", normal({q, c.hidden}, 2 * in));
        w.insert(p + "self_attn.k_proj.weight", normal({kv, c.hidden}, 2 * in));
        w.insert(p + "self_attn.v_proj.weight", normal({kv, c.hidden}, in));
        // o_proj and down_proj scale by their own input width: 1/sqrt(64) = 0.125 for q = 4 * 16,
        // and 1/sqrt(96) ≈ 0.102 for the MLP.
        w.insert(p + "self_attn.o_proj.weight", normal({c.hidden, q}, 1 / std::sqrt(static_cast<double>(q))));
        w.insert(p + "mlp.gate_proj.weight", normal({c.intermediate, c.hidden}, in));
        w.insert(p + "mlp.up_proj.weight", normal({c.intermediate, c.hidden}, in));
        w.insert(p + "mlp.down_proj.weight",
                 normal({c.hidden, c.intermediate}, 1 / std::sqrt(static_cast<double>(c.intermediate))));
        // Any other architecture string gets only the weights shared by all three.
        if (c.architecture == "qwen2") {
            // As large as the projections' outputs: the keys' bias turns with
            // the position, so it does not cancel in the softmax.
            w.insert(p + "self_attn.q_proj.bias", normal({q}, 1));
            w.insert(p + "self_attn.k_proj.bias", normal({kv}, 1));
            w.insert(p + "self_attn.v_proj.bias", normal({kv}, 0.5));
        } else if (c.architecture == "qwen3") {
            w.insert(p + "self_attn.q_norm.weight", far_norm(c.head_dim));
            w.insert(p + "self_attn.k_norm.weight", far_norm(c.head_dim));
        }
    }
    return w;
}

void expect_float32_match(const std::vector<step_check>& checks) {
    // A schedule with other than three steps stops the test here, before any per-step check.
    ASSERT_EQ(checks.size(), 3u);
    for (std::size_t s = 0; s < checks.size(); ++s) {
        // Labels each failure below with the index of the step it came from.
        SCOPED_TRACE("step " + std::to_string(s));
        const step_check& c = checks[s];
        EXPECT_TRUE(c.groups_match);
        EXPECT_LE(c.logits_error, 1e-4);
        EXPECT_LE(c.kv_error, 1e-4);
        EXPECT_EQ(c.kv_misplaced, 0);
        EXPECT_LE(c.mass_error, 1e-4);
        EXPECT_EQ(c.captures_wrong, 0);
        EXPECT_LE(c.q_capture_error, 1e-4);
        EXPECT_LE(c.lse_capture_error, 1e-4);
    }
}

}  // namespace vantorel::testing
