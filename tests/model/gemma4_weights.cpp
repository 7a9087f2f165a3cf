/*
 * Builds tiny Gemma 4 configurations and the random weights a model built from them loads.
 * tiny_gemma4 fixes the small widths. gemma4_weight_names walks the configuration layer by layer
 * and lists every checkpoint name with its shape, in the order it appends them.
 * make_gemma4_weights draws one tensor for each of those names from a single seeded generator, so
 * the values depend on both the seed and that order, and then converts each tensor to the
 * requested dtype.
 */
#include "gemma4_weights.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <cmath>

namespace vantorel::testing {

gemma4_config tiny_gemma4(std::vector<gemma4_layer_type> types, std::int64_t shared) {
    gemma4_config c;
    c.vocab_size = 40;
    c.hidden_size = 32;
    c.n_heads = 4;
    c.n_kv_heads = 2;
    c.head_dim = 16;
    c.global_n_kv_heads = 1;
    c.global_head_dim = 32;
    c.layer_types = std::move(types);
    c.sliding_window = 8;
    c.sliding_rope = {.theta = 10000.0};
    // With a global head dimension of 32 there are 16 rotary pairs, so a factor of 0.25 leaves 4
    // of them rotating on full layers.
    c.full_rope = {.theta = 1e6, .partial_rotary_factor = 0.25};
    c.rms_norm_eps = 1e-6;
    c.num_kv_shared_layers = shared;
    return c;
}

std::vector<named_shape> gemma4_weight_names(const gemma4_config& c, const gemma4_sizes& sizes) {
    const std::int64_t layers = static_cast<std::int64_t>(c.layer_types.size());
    const std::int64_t hidden = c.hidden_size;
    const std::int64_t p = c.hidden_size_per_layer_input;
    // Layers at index keeping or later get no k or v weights; for example, 4 layers with 1 shared
    // gives keeping 3, so only layer 3 has none.
    const std::int64_t keeping = layers - c.num_kv_shared_layers;
    const std::string root = "model.language_model.";

    std::vector<named_shape> names{{root + "embed_tokens.weight", {c.vocab_size, hidden}},
                                   {root + "norm.weight", {hidden}}};
    // Per-layer inputs exist only when their width p is positive; the embedding packs p columns
    // per layer, so 4 layers with p = 8 give [40, 32].
    if (p > 0) {
        names.push_back({root + "embed_tokens_per_layer.weight", {c.vocab_size, layers * p}});
        names.push_back({root + "per_layer_model_projection.weight", {layers * p, hidden}});
        names.push_back({root + "per_layer_projection_norm.weight", {p}});
    }
    for (std::int64_t i = 0; i < layers; ++i) {
        // Full layers take the global head dimension and KV head count. In the tiny configuration
        // a full layer's q_proj is [128, 32] and a sliding layer's is [64, 32].
        const bool full = c.layer_types[i] == gemma4_layer_type::full_attention;
        const std::int64_t hd = full ? c.global_head_dim : c.head_dim;
        const std::int64_t nkv = full ? c.global_n_kv_heads : c.n_kv_heads;
        const std::string at_layer = root + "layers." + std::to_string(i) + ".";
        const auto add = [&](const char* suffix, std::vector<std::int64_t> shape) {
            names.push_back({at_layer + suffix, std::move(shape)});
        };
        add("input_layernorm.weight", {hidden});
        add("post_attention_layernorm.weight", {hidden});
        add("pre_feedforward_layernorm.weight", {hidden});
        add("post_feedforward_layernorm.weight", {hidden});
        add("self_attn.q_proj.weight", {c.n_heads * hd, hidden});
        add("self_attn.q_norm.weight", {hd});
        add("self_attn.o_proj.weight", {hidden, c.n_heads * hd});
        add("mlp.gate_proj.weight", {sizes.intermediate, hidden});
        add("mlp.up_proj.weight", {sizes.intermediate, hidden});
        add("mlp.down_proj.weight", {hidden, sizes.intermediate});
        add("layer_scalar", {1});
        if (i < keeping) {
            add("self_attn.k_proj.weight", {nkv * hd, hidden});
            add("self_attn.k_norm.weight", {hd});
            // A full layer with attention_k_eq_v gets no v_proj; sliding layers always get one
            // when they keep KV.
            if (!(full && c.attention_k_eq_v)) add("self_attn.v_proj.weight", {nkv * hd, hidden});
        }
        if (p > 0) {
            add("per_layer_input_gate.weight", {p, hidden});
            add("per_layer_projection.weight", {hidden, p});
            add("post_per_layer_input_norm.weight", {hidden});
        }
        if (c.enable_moe_block) {
            const std::int64_t e = sizes.experts, j = sizes.expert_width;
            add("router.proj.weight", {e, hidden});
            add("router.scale", {hidden});
            add("router.per_expert_scale", {e});
            // Gate and up are stacked along one axis of 2 * J rows per expert; the default sizes
            // give [4, 32, 32].
            add("experts.gate_up_proj", {e, 2 * j, hidden});
            add("experts.down_proj", {e, hidden, j});
            add("pre_feedforward_layernorm_2.weight", {hidden});
            add("post_feedforward_layernorm_1.weight", {hidden});
            add("post_feedforward_layernorm_2.weight", {hidden});
        }
    }
    return names;
}

c10::Dict<std::string, at::Tensor> make_gemma4_weights(const gemma4_config& config, const gemma4_sizes& sizes,
                                                       c10::ScalarType dtype, std::uint64_t seed) {
    // One generator draws every tensor in turn, so adding or moving a name changes the values of
    // every tensor after it.
    at::Generator gen = at::detail::createCPUGenerator(seed);
    c10::Dict<std::string, at::Tensor> weights;
    for (const auto& [name, shape] : gemma4_weight_names(config, sizes)) {
        const auto ends_with = [&](std::string_view tail) { return name.ends_with(tail); };
        at::Tensor t;
        // One-dimensional shapes include layer_scalar's {1}. Their values are uniform in [1 -
        // spread/2, 1 + spread/2): [0.7, 1.3) for a spread of 0.6 and [0.5, 1.5) for the
        // per-expert scales.
        if (shape.size() == 1) {
            // Norm weights, scales and scalars: around 1, never near 0.
            const double spread = ends_with("per_expert_scale") ? 1.0 : 0.6;
            t = 1 - spread / 2 + spread * at::rand(shape, gen, at::kDouble);
        } else if (ends_with("embed_tokens.weight") || ends_with("embed_tokens_per_layer.weight")) {
            // Both embeddings get a standard deviation of 0.5 whatever their width.
            t = at::randn(shape, gen, at::kDouble) * 0.5;
        } else {
            // Divides by the square root of the last dimension, the fan-in: a [64, 32] q_proj has
            // a standard deviation of 1/sqrt(32), about 0.18.
            t = at::randn(shape, gen, at::kDouble) / std::sqrt(static_cast<double>(shape.back()));
        }
        // The values are drawn in float64 and rounded once to dtype.
        weights.insert(name, t.to(dtype));
    }
    return weights;
}

}  // namespace vantorel::testing
