/*
 * Builds float64 reference decoders from Llama, Qwen2 and Qwen3 weight dictionaries and runs a
 * dense forward pass over a whole sequence. Alongside the logits, it records each layer's queries,
 * keys, values, attention probabilities and log-sum-exps. The Qwen builders start from the Llama
 * one and fill optional layer fields, which run_reference applies only when they are defined.
 * reference_visible_slots supplies the causal and window mask used here and by the Gemma 4
 * reference. reference_page_mass reduces a pass's probabilities over one step's rows to a per-page
 * mass.
 */
#include "reference_model.h"

#include "reference_attention.h"

#include <ATen/ATen.h>

#include <cmath>
#include <numeric>
#include <set>
#include <stdexcept>

namespace vantorel::testing {
namespace {

// Copies to the CPU and converts to double.
at::Tensor f64(const at::Tensor& t) { return t.to(at::kCPU).to(at::kDouble); }

// Throws invalid_argument naming the missing full weight name; otherwise returns a float64 CPU
// copy.
at::Tensor need(const c10::Dict<std::string, at::Tensor>& weights, const std::string& name) {
    const auto found = weights.find(name);
    if (found == weights.end()) throw std::invalid_argument("reference model: no weight " + name);
    return f64(found->value());
}

// Normalises over the last axis, so on [n, heads, head_dim] each head is normalised on its own.
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
    return x * at::rsqrt(x.pow(2).mean({-1}, /*keepdim=*/true) + eps) * weight;
}

}  // namespace

// With n 4 and window 2, row 3 sees slots 2 and 3 while row 0 sees only slot 0; window 0 gives the
// plain lower triangle.
at::Tensor reference_visible_slots(std::int64_t n, std::int64_t window) {
    const at::Tensor i = at::arange(n, at::kLong).unsqueeze(1);
    const at::Tensor t = at::arange(n, at::kLong).unsqueeze(0);
    at::Tensor visible = t <= i;
    if (window > 0) visible = visible.logical_and(t > i - window);
    return visible;
}

reference_model llama_reference(const model_config& config, const c10::Dict<std::string, at::Tensor>& weights) {
    reference_model m;
    m.n_heads = config.n_heads;
    m.n_kv_heads = config.n_kv_heads;
    m.head_dim = config.head_dim;
    m.rms_eps = config.rms_eps;
    // Queries and keys are scaled by 1/sqrt(head_dim): with head_dim 64, by 0.125.
    m.scale = 1.0 / std::sqrt(static_cast<double>(config.head_dim));
    m.embed = need(weights, "model.embed_tokens.weight");
    m.norm = need(weights, "model.norm.weight");
    // Without an "lm_head.weight" entry, the embedding tensor itself is the head (tied).
    m.head = weights.contains("lm_head.weight") ? need(weights, "lm_head.weight") : m.embed;
    // Every layer gets the config's rotation and keeps window 0, so Llama layers attend over the
    // whole context.
    for (std::int64_t i = 0; i < config.n_layers; ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".";
        m.layers.push_back({
            .input_norm = need(weights, prefix + "input_layernorm.weight"),
            .q_proj = need(weights, prefix + "self_attn.q_proj.weight"),
            .k_proj = need(weights, prefix + "self_attn.k_proj.weight"),
            .v_proj = need(weights, prefix + "self_attn.v_proj.weight"),
            .o_proj = need(weights, prefix + "self_attn.o_proj.weight"),
            .post_attention_norm = need(weights, prefix + "post_attention_layernorm.weight"),
            .gate_proj = need(weights, prefix + "mlp.gate_proj.weight"),
            .up_proj = need(weights, prefix + "mlp.up_proj.weight"),
            .down_proj = need(weights, prefix + "mlp.down_proj.weight"),
            .rope = config.rope,
        });
    }
    return m;
}

// Every layer's q, k and v biases must exist, or need throws.
reference_model qwen2_reference(const model_config& config, const c10::Dict<std::string, at::Tensor>& weights) {
    reference_model m = llama_reference(config, weights);
    for (std::size_t i = 0; i < m.layers.size(); ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".self_attn.";
        m.layers[i].q_bias = need(weights, prefix + "q_proj.bias");
        m.layers[i].k_bias = need(weights, prefix + "k_proj.bias");
        m.layers[i].v_bias = need(weights, prefix + "v_proj.bias");
    }
    return m;
}

// Qwen3 adds per-head q and k norms, which run_reference applies after the split into heads and
// before the rotation.
reference_model qwen3_reference(const model_config& config, const c10::Dict<std::string, at::Tensor>& weights) {
    reference_model m = llama_reference(config, weights);
    for (std::size_t i = 0; i < m.layers.size(); ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".self_attn.";
        m.layers[i].q_norm = need(weights, prefix + "q_norm.weight");
        m.layers[i].k_norm = need(weights, prefix + "k_norm.weight");
    }
    return m;
}

reference_pass run_reference(const reference_model& m, std::span<const std::int64_t> tokens) {
    const auto n = static_cast<std::int64_t>(tokens.size());
    // Integer division: each KV head serves `group` consecutive query heads.
    const std::int64_t group = m.n_heads / m.n_kv_heads;
    std::vector<std::int64_t> positions(tokens.size());
    std::iota(positions.begin(), positions.end(), 0);

    reference_pass pass;
    // The embedding rows are used unscaled.
    at::Tensor x = m.embed.index_select(0, at::tensor(std::vector(tokens.begin(), tokens.end()), at::kLong));
    for (const reference_layer& layer : m.layers) {
        at::Tensor h = rms_norm(x, layer.input_norm, m.rms_eps);
        at::Tensor q = at::linear(h, layer.q_proj);
        at::Tensor k = at::linear(h, layer.k_proj);
        at::Tensor v = at::linear(h, layer.v_proj);
        if (layer.q_bias.defined()) q = q + layer.q_bias;
        if (layer.k_bias.defined()) k = k + layer.k_bias;
        if (layer.v_bias.defined()) v = v + layer.v_bias;
        q = q.view({n, m.n_heads, m.head_dim});
        k = k.view({n, m.n_kv_heads, m.head_dim});
        v = v.view({n, m.n_kv_heads, m.head_dim});
        // The norms are applied before the rotation, so the queries and keys recorded below are
        // normalised but unrotated.
        if (layer.q_norm.defined()) q = rms_norm(q, layer.q_norm, m.rms_eps);
        if (layer.k_norm.defined()) k = rms_norm(k, layer.k_norm, m.rms_eps);
        pass.queries.push_back(q);
        pass.keys.push_back(k);
        pass.values.push_back(v);

        // Query head j reads KV head j / group.
        const at::Tensor q_rotated = reference_rotate_keys(q, positions, layer.rope);
        const at::Tensor k_rotated = reference_rotate_keys(k, positions, layer.rope).repeat_interleave(group, 1);
        // Scores are [heads, row i, slot t], scaled by 1/sqrt(head_dim).
        const at::Tensor scores = at::einsum("ihd,thd->hit", {q_rotated, k_rotated}) * m.scale;
        const at::Tensor visible_scores =
            scores.masked_fill(reference_visible_slots(n, layer.window).logical_not(), -INFINITY);
        const at::Tensor probs = at::softmax(visible_scores, 2);
        pass.probs.push_back(probs);
        // Taken over the masked scores, so hidden slots add exp(-inf) = 0; it is transposed from
        // [heads, n] to [n, heads].
        pass.lse.push_back(at::logsumexp(visible_scores, 2).transpose(0, 1));
        const at::Tensor attended =
            at::einsum("hit,thd->ihd", {probs, v.repeat_interleave(group, 1)}).reshape({n, m.n_heads * m.head_dim});
        // Pre-norm residual: the attention output joins the stream without a post-norm.
        x = x + at::linear(attended, layer.o_proj);

        h = rms_norm(x, layer.post_attention_norm, m.rms_eps);
        // A SiLU-gated MLP on the post-attention-normalised stream, added to the residual.
        x = x + at::linear(at::silu(at::linear(h, layer.gate_proj)) * at::linear(h, layer.up_proj), layer.down_proj);
    }
    // The final norm, then the head.
    pass.logits = at::linear(rms_norm(x, m.norm, m.rms_eps), m.head);
    return pass;
}

at::Tensor reference_page_mass(const reference_model& m, const reference_pass& pass,
                               const std::vector<std::int64_t>& relevance, std::int64_t first_row, std::int64_t rows,
                               double decay, std::int64_t page_size, std::int64_t view_pages) {
    std::vector<std::int64_t> windows;
    for (const reference_layer& layer : m.layers) windows.push_back(layer.window);
    return reference_page_mass(windows, m.n_heads, pass, relevance, first_row, rows, decay, page_size, view_pages);
}

at::Tensor reference_page_mass(std::span<const std::int64_t> windows, std::int64_t n_heads, const reference_pass& pass,
                               const std::vector<std::int64_t>& relevance, std::int64_t first_row, std::int64_t rows,
                               double decay, std::int64_t page_size, std::int64_t view_pages) {
    const std::int64_t n = pass.logits.size(0);
    // Every one of the pass's n rows must fit in the view's view_pages * page_size slots.
    if (n > view_pages * page_size) throw std::invalid_argument("reference_page_mass: the view is too short");
    at::Tensor page_mass = at::zeros({view_pages}, at::kDouble);
    // The std::set drops repeated layers, so a layer listed twice counts once.
    for (const std::int64_t l : std::set(relevance.begin(), relevance.end())) {
        // Layer indices outside the model are skipped rather than rejected.
        if (l < 0 || l >= static_cast<std::int64_t>(windows.size())) continue;
        const std::int64_t window = windows[static_cast<std::size_t>(l)];
        at::Tensor weights = at::empty({rows}, at::kDouble);
        for (std::int64_t i = 0; i < rows; ++i) {
            const std::int64_t pos = first_row + i;
            // seen is the number of slots the row can attend to: with window 4 at position 9 it is
            // 4, and with no window it is 10.
            const std::int64_t seen = window > 0 ? std::min(pos + 1, window) : pos + 1;
            // The newest row weighs most: with rows 3 and decay 0.5, row 2 weighs 0.5 * seen and
            // row 0 weighs 0.125 * seen.
            weights[i] = decay * std::pow(1 - decay, static_cast<double>(rows - 1 - i)) * static_cast<double>(seen);
        }
        // Only the step's rows of layer l's [heads, n, n] probabilities are kept.
        const at::Tensor probs = pass.probs[static_cast<std::size_t>(l)].narrow(1, first_row, rows);
        // Sums the weighted probabilities over rows and heads into one value per slot, then
        // divides by the head count to average the heads.
        const at::Tensor per_slot = at::einsum("i,hit->t", {weights, probs}) / static_cast<double>(n_heads);
        const at::Tensor slots = at::zeros({view_pages * page_size}, at::kDouble);
        // Slots past the sequence end stay 0 in the padded view.
        slots.narrow(0, 0, n).copy_(per_slot);
        // A page keeps its largest slot, and the running maximum keeps the largest over the
        // layers: a page with slots [0.1, 0.3, 0, 0.2] contributes 0.3.
        page_mass = at::maximum(page_mass, slots.view({view_pages, page_size}).amax(1));
    }
    return page_mass;
}

}  // namespace vantorel::testing
