/*
 * Builds a float64 copy of a Gemma 4 weight dictionary and runs a dense forward pass over one
 * token sequence. It returns the soft-capped logits, the keys and values each KV-keeping layer
 * stores, and every layer's attention probabilities. make_gemma4_reference converts each weight to
 * double on the CPU and records the source dtype, which run_reference uses to round the embedding
 * scale factors. run_reference walks the layers in order and keeps the keys and values each layer
 * attends with, so that the trailing shared layers can reuse an earlier layer's. The page-mass
 * overload derives each layer's window from its type and delegates to the generic
 * reference_page_mass.
 */
#include "reference_gemma4.h"

#include "reference_attention.h"
#include "reference_moe.h"

#include <ATen/ATen.h>

#include <cmath>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace vantorel::testing {
namespace {

// s as the activation type holds it.
double rounded(double s, c10::ScalarType dtype) { return at::scalar_tensor(s, dtype).item<double>(); }

}  // namespace

gemma4_reference make_gemma4_reference(const gemma4_config& config,
                                       const c10::Dict<std::string, at::Tensor>& weights) {
    // The dtype starts as Float, so it stays Float when the dictionary is empty.
    gemma4_reference m{.config = config, .dtype = c10::ScalarType::Float, .weights = c10::Dict<std::string, at::Tensor>()};
    for (const auto& entry : weights) {
        // Each entry overwrites the dtype, so the one kept is that of the last entry visited.
        m.dtype = entry.value().scalar_type();
        m.weights.insert(entry.key(), entry.value().to(at::kCPU).to(at::kDouble));
    }
    return m;
}

reference_pass run_reference(const gemma4_reference& m, std::span<const std::int64_t> tokens) {
    const gemma4_config& c = m.config;
    const auto n = static_cast<std::int64_t>(tokens.size());
    const auto layers = static_cast<std::int64_t>(c.layer_types.size());
    const std::int64_t hidden = c.hidden_size, width = c.hidden_size_per_layer_input;
    const double eps = c.rms_norm_eps;
    // Looks a weight up under the "model.language_model." prefix and throws invalid_argument
    // naming the missing weight.
    const auto w = [&](const std::string& name) {
        const auto found = m.weights.find("model.language_model." + name);
        if (found == m.weights.end()) throw std::invalid_argument("Gemma 4 reference: no weight " + name);
        return found->value();
    };
    const auto rms = [&](const at::Tensor& x, const at::Tensor& weight) { return reference_rms(x, weight, eps); };
    const auto unit = [](std::int64_t size) { return at::ones({size}, at::kDouble); };
    // A bias-free linear layer: the weight is [out, in], so x [n, in] becomes [n, out].
    const auto lin = [](const at::Tensor& x, const at::Tensor& weight) { return at::matmul(x, weight.t()); };
    std::vector<std::int64_t> positions(tokens.size());
    std::iota(positions.begin(), positions.end(), 0);
    const at::Tensor ids = at::tensor(std::vector(tokens.begin(), tokens.end()), at::kLong);

    // The sqrt(hidden) factor is rounded to the weights' dtype before scaling, so it matches a
    // model that holds it in that dtype; with float32 weights and hidden 8, the factor is sqrt(8)
    // as the nearest float32, not the exact double.
    at::Tensor x = w("embed_tokens.weight").index_select(0, ids) * rounded(std::sqrt(double(hidden)), m.dtype);
    at::Tensor per_layer;
    // Per-layer inputs exist only when hidden_size_per_layer_input is positive; otherwise
    // per_layer stays undefined and is never read.
    if (width > 0) {
        // Each per-layer embedding row holds layers * width values, reshaped so that
        // per_layer.select(1, i) is layer i's [n, width] slice.
        const at::Tensor e = (w("embed_tokens_per_layer.weight").index_select(0, ids) *
                              rounded(std::sqrt(double(width)), m.dtype))
                                 .view({n, layers, width});
        // Unlike the embedding factor, this 1/sqrt(hidden) is not rounded to the dtype.
        const at::Tensor h = (lin(x, w("per_layer_model_projection.weight")) / std::sqrt(double(hidden)))
                                 .view({n, layers, width});
        // Adds the normalised projection to the scaled embedding and divides by sqrt(2).
        per_layer = (rms(h, w("per_layer_projection_norm.weight")) + e) / std::sqrt(2.0);
    }

    // The keys each layer attends with (the learned norm applied) and its
    // values; a shared layer reuses those of the last layer of its type that
    // keeps its own.
    const std::int64_t keeping = layers - c.num_kv_shared_layers;
    // Indexed by layer, so a shared layer can look up its owner's tensors by index.
    std::vector<at::Tensor> keys_used(static_cast<std::size_t>(layers)), values_used(keys_used.size());
    reference_pass pass;
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string at_layer = "layers." + std::to_string(i) + ".";
        const auto lw = [&](const char* suffix) { return w(at_layer + suffix); };
        // Full layers take the global head size, the global KV head count, the full rotation and
        // window 0 (the whole context); sliding layers take the sliding counterparts.
        const bool full = c.layer_types[i] == gemma4_layer_type::full_attention;
        const std::int64_t hd = full ? c.global_head_dim : c.head_dim;
        const std::int64_t nkv = full ? c.global_n_kv_heads : c.n_kv_heads;
        const rope_parameters& rope = full ? c.full_rope : c.sliding_rope;
        const std::int64_t window = full ? 0 : c.sliding_window;

        const at::Tensor a = rms(x, lw("input_layernorm.weight"));
        // The query norm runs over each head's hd values after the split into heads.
        const at::Tensor q = rms(lin(a, lw("self_attn.q_proj.weight")).view({n, c.n_heads, hd}),
                                 lw("self_attn.q_norm.weight"));
        // Only the first `keeping` layers compute and store their own keys and values, so
        // pass.keys and pass.values get `keeping` entries while pass.probs gets one per layer.
        if (i < keeping) {
            const at::Tensor raw_k = lin(a, lw("self_attn.k_proj.weight")).view({n, nkv, hd});
            // K=V: the raw keys, normalised with a unit weight, are stored once and used as
            // values; the learned key norm is multiplied in only when they are read as keys, which
            // equals normalising with that weight.
            if (full && c.attention_k_eq_v) {
                const at::Tensor stored = rms(raw_k, unit(hd));
                pass.keys.push_back(stored);
                pass.values.push_back(stored);
                keys_used[i] = stored * lw("self_attn.k_norm.weight");
                values_used[i] = stored;
            } else {
                keys_used[i] = rms(raw_k, lw("self_attn.k_norm.weight"));
                // Values are RMS-normalised per head with a unit weight, with no learned scale.
                values_used[i] = rms(lin(a, lw("self_attn.v_proj.weight")).view({n, nkv, hd}), unit(hd));
                pass.keys.push_back(keys_used[i]);
                pass.values.push_back(values_used[i]);
            }
        } else {
            // Searches down from the last keeping layer for one of the same type; with types [s,
            // s, f, s, f] and two shared layers, layer 3 reuses layer 1 and layer 4 reuses layer
            // 2.
            std::int64_t owner = keeping - 1;
            while (c.layer_types[owner] != c.layer_types[i]) --owner;
            keys_used[i] = keys_used[owner];
            values_used[i] = values_used[owner];
        }

        // Query head h reads KV head h / group; q.k is not scaled.
        const std::int64_t group = c.n_heads / nkv;
        const at::Tensor q_rotated = reference_rotate_keys(q, positions, rope);
        // repeat_interleave along the head axis makes each KV head appear `group` times in a row,
        // matching h / group.
        const at::Tensor k_rotated = reference_rotate_keys(keys_used[i], positions, rope).repeat_interleave(group, 1);
        // Scores are [heads, row i, slot t].
        const at::Tensor scores = at::einsum("ihd,thd->hit", {q_rotated, k_rotated});
        // Hidden slots become -inf before the softmax over slots, so their probability is exactly
        // 0.
        const at::Tensor probs =
            at::softmax(scores.masked_fill(reference_visible_slots(n, window).logical_not(), -INFINITY), 2);
        pass.probs.push_back(probs);
        const at::Tensor attended = at::einsum("hit,thd->ihd", {probs, values_used[i].repeat_interleave(group, 1)})
                                        .reshape({n, c.n_heads * hd});
        // The attention output is normalised by post_attention_layernorm before it joins the
        // residual stream.
        x = x + rms(lin(attended, lw("self_attn.o_proj.weight")), lw("post_attention_layernorm.weight"));

        const at::Tensor b = rms(x, lw("pre_feedforward_layernorm.weight"));
        // A GELU-gated MLP on the pre-feedforward-normalised stream.
        at::Tensor ff = lin(reference_gelu(lin(b, lw("mlp.gate_proj.weight"))) * lin(b, lw("mlp.up_proj.weight")),
                            lw("mlp.down_proj.weight"));
        // With experts enabled, the dense MLP output and the expert output are each normalised on
        // their own and summed; the expert branch reads the residual stream x, and reference_moe
        // applies its own norms.
        if (c.enable_moe_block) {
            gemma4_layer_weights experts;
            experts.router_proj = lw("router.proj.weight");
            experts.router_scale = lw("router.scale");
            experts.router_per_expert_scale = lw("router.per_expert_scale");
            experts.experts_gate_up_proj = lw("experts.gate_up_proj");
            experts.experts_down_proj = lw("experts.down_proj");
            experts.pre_feedforward_layernorm_2 = lw("pre_feedforward_layernorm_2.weight");
            // The post_feedforward_layernorm below then applies to this sum.
            ff = rms(ff, lw("post_feedforward_layernorm_1.weight")) +
                 rms(reference_moe(x, experts, c.top_k_experts, eps).y, lw("post_feedforward_layernorm_2.weight"));
        }
        x = x + rms(ff, lw("post_feedforward_layernorm.weight"));

        // Each layer gates its own per-layer input: gelu(gate(x)) times that layer's [n, width]
        // slice, projected back to hidden and normalised.
        if (width > 0)
            x = x + rms(lin(reference_gelu(lin(x, lw("per_layer_input_gate.weight"))) * per_layer.select(1, i),
                            lw("per_layer_projection.weight")),
                        lw("post_per_layer_input_norm.weight"));
        // layer_scalar scales the whole residual stream at the end of each layer, after every
        // branch is added.
        x = x * lw("layer_scalar");
    }

    // An untied head when the checkpoint has one.
    const auto head = m.weights.find("lm_head.weight");
    // The untied head is looked up under its full name without the language-model prefix; without
    // it the embedding matrix serves as the head.
    pass.logits = lin(rms(x, w("norm.weight")), head != m.weights.end() ? head->value() : w("embed_tokens.weight"));
    // Soft-capping bounds the logits to (-cap, cap): with cap 30, a logit of 60 becomes 30 *
    // tanh(2), about 28.9.
    if (const auto& cap = c.final_logit_softcapping) pass.logits = at::tanh(pass.logits / *cap) * *cap;
    return pass;
}

// Sliding layers get sliding_window and every other layer gets 0 (the whole context), in layer
// order.
at::Tensor reference_page_mass(const gemma4_reference& m, const reference_pass& pass,
                               const std::vector<std::int64_t>& relevance, std::int64_t first_row, std::int64_t rows,
                               double decay, std::int64_t page_size, std::int64_t view_pages) {
    std::vector<std::int64_t> windows;
    for (const gemma4_layer_type type : m.config.layer_types)
        windows.push_back(type == gemma4_layer_type::sliding_attention ? m.config.sliding_window : 0);
    return reference_page_mass(windows, m.config.n_heads, pass, relevance, first_row, rows, decay, page_size,
                               view_pages);
}

}  // namespace vantorel::testing
