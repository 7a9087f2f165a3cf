// Gemma4Model's forward pass: scaled embeddings, the per-layer inputs, every
// decoder layer over the paged cache, and the soft-capped head.
#include "model/gemma4.h"

#include "kernels/rmsnorm.h"
#include "model/gemma4_moe.h"
#include "model/paged_glue.h"

#include <ATen/TensorOperators.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/scalar_tensor.h>
#include <ATen/ops/tanh.h>

#include <cmath>

namespace vantorel {
namespace {

// t * s with s first rounded to t's type: the checkpoints' scale factors are
// applied in the activation type (in bfloat16, sqrt(2560) is 50.5).
at::Tensor scaled(const at::Tensor& t, double s) { return t * at::scalar_tensor(s, t.options()); }

// The tanh approximation of GELU, used by both the dense feed-forward and the per-layer input
// gate.
at::Tensor gelu_tanh(const at::Tensor& t) { return at::gelu(t, "tanh"); }

}  // namespace

// Each group present runs through the whole model on its own, prefill queued before decode; an
// absent group leaves its logits absent.
StepLogits Gemma4Model::forward(const StepBatch& batch, std::span<const kv> pools) {
    const auto run = [&](const std::optional<GroupBatch>& group) -> std::optional<at::Tensor> {
        if (!group) return std::nullopt;
        return group_forward(*group, pools);
    };
    StepLogits logits;
    logits.prefill = run(batch.prefill);
    logits.decode = run(batch.decode);
    return logits;
}

// Per-layer inputs, when used, are built once from the scaled embedding; the residual stream then
// passes every layer in order before the final norm and head.
at::Tensor Gemma4Model::group_forward(const GroupBatch& g, std::span<const kv> pools) const {
    const double eps = config.rms_norm_eps;
    const std::int64_t tokens = g.token_ids.size(0);
    const std::int64_t hidden = config.hidden_size;
    const std::int64_t per_layer_width = config.hidden_size_per_layer_input;

    at::Tensor x = scaled(embed_tokens.index_select(0, g.token_ids), std::sqrt(static_cast<double>(hidden)));

    // Every layer's input at once; each layer takes its slice.
    at::Tensor per_layer;
    // e is the per-layer embedding, whose rows must hold n_layers * per_layer_width values to be
    // viewed as [T, n_layers, width]. h projects the already scaled x and is multiplied by
    // hidden^-0.5. The normed h plus e is scaled by 0.7071067811865476 (1/sqrt(2)).
    if (per_layer_width > 0) {
        const at::Tensor e =
            scaled(embed_tokens_per_layer.index_select(0, g.token_ids), std::sqrt(static_cast<double>(per_layer_width)))
                .view({tokens, n_layers, per_layer_width});
        const at::Tensor h = at::linear(x, per_layer_model_projection) * std::pow(static_cast<double>(hidden), -0.5);
        per_layer = (rmsnorm_cuda(h.view({tokens, n_layers, per_layer_width}), per_layer_projection_norm, eps) + e) *
                    0.7071067811865476;
    }

    // Layer i gets the [T, width] slice of per_layer; with a width of 0 it gets an undefined
    // tensor, and block then skips its per-layer step.
    for (std::int64_t i = 0; i < n_layers; ++i)
        x = block(std::move(x), i, per_layer.defined() ? per_layer.select(1, i) : at::Tensor(), g, pools);

    // The final norm works row by row, so dropping rows first gives the same logits for the kept
    // rows with less work.
    if (g.logit_rows.defined()) x = x.index_select(0, g.logit_rows);
    // Without lm_head the embedding is the head: [R, hidden] times [hidden, vocab] gives [R,
    // vocab].
    at::Tensor logits = at::matmul(rmsnorm_cuda(x, final_norm, eps), (lm_head.defined() ? lm_head : embed_tokens).t());
    // Logits are kept inside (-c, c). For example, with c = 30 a logit of 60 becomes 30 * tanh(2),
    // about 28.9.
    if (const auto& cap = config.final_logit_softcapping) logits = at::tanh(logits / *cap) * *cap;
    return logits;
}

at::Tensor Gemma4Model::block(at::Tensor x, std::int64_t i, const at::Tensor& per_layer_input, const GroupBatch& g,
                              std::span<const kv> pools) const {
    const gemma4_layer_weights& w = layers[static_cast<std::size_t>(i)];
    // kv_index maps a model layer to its KV layer. A layer that shares KV points at an earlier
    // layer's entry, so its pools, page table and kv_layer description are that layer's.
    const std::uint64_t kv_layer_index = kv_index[static_cast<std::size_t>(i)];
    const kv_layer& kvl = kv_layer_list[kv_layer_index];
    const bool full = config.layer_types[static_cast<std::size_t>(i)] == gemma4_layer_type::full_attention;
    const rope_parameters& rope = full ? config.full_rope : config.sliding_rope;
    // unit is the norm weight given to values, and to k_eq_v keys, in place of a learned weight.
    // It is sized to the layer's head dimension.
    const at::Tensor& unit = full ? unit_global_head_dim : unit_head_dim;
    // hd and nkv come from the KV layer, so on full-attention layers the queries also use the
    // global head dimension.
    const std::int64_t tokens = x.size(0), heads = config.n_heads, hd = kvl.head_dim, nkv = kvl.n_kv_heads;
    const auto rms = [&](const at::Tensor& t, const at::Tensor& weight) {
        return rmsnorm_cuda(t, weight, config.rms_norm_eps);
    };

    const at::Tensor a = rms(x, w.input_layernorm);
    // q_norm is applied per head over hd channels, before the rotation.
    at::Tensor q = rms(at::linear(a, w.q_proj).view({tokens, heads, hd}), w.q_norm);
    q = rope_q(q.view({tokens, heads * hd}), g.positions, heads, hd, rope);

    // A shared layer has no keys or values of its own and writes nothing.
    at::Tensor k, v;
    // Without k_proj, k and v stay undefined, so paged_attention writes nothing and only reads
    // what the owning layer wrote.
    if (w.k_proj.defined()) {
        const at::Tensor raw_k = at::linear(a, w.k_proj).view({tokens, nkv, hd});
        if (kvl.k_eq_v) {
            // One tensor serves as key and value; its learned key norm is
            // applied by the attention as it reads the keys.
            v = rms(raw_k, unit);
            k = v;
        } else {
            k = rms(raw_k, w.k_norm);
            v = rms(at::linear(a, w.v_proj).view({tokens, nkv, hd}), unit);
        }
    }
    std::optional<at::Tensor> key_norm;
    // The norm is taken from the KV layer's owner, not from layer i, so a sharing layer normalises
    // keys exactly as the layer that wrote them.
    if (kvl.k_eq_v) key_norm = layers[kv_layer_index].k_norm;

    // With a scale of 1.0 the scores are plain q·k, with no 1/sqrt(head_dim) factor. Page mass is
    // gathered only for relevance layers, and no log-sum-exp is captured.
    const at::Tensor o = paged_attention(q, k, v, pools[kv_layer_index], kv_layer_index, g, relevance.contains(i),
                                         /*scale=*/1.0, rope, kvl.sliding_window, key_norm, at::Tensor());
    // The attention output is normed before the residual add.
    x = x + rms(at::linear(o.reshape({tokens, heads * hd}), w.o_proj), w.post_attention_layernorm);

    const at::Tensor b = rms(x, w.pre_feedforward_layernorm);
    at::Tensor m = at::linear(gelu_tanh(at::linear(b, w.gate_proj)) * at::linear(b, w.up_proj), w.down_proj);
    // The MoE block takes x, the residual stream after attention, not b; it applies its own
    // pre-norm. The dense and expert outputs are each normed and then summed.
    if (config.enable_moe_block)
        m = rms(m, w.post_feedforward_layernorm_1) +
            rms(moe_block(x, w, unit_hidden, config.top_k_experts, config.rms_norm_eps), w.post_feedforward_layernorm_2);
    x = x + rms(m, w.post_feedforward_layernorm);

    // The per-layer gate reads x after the feed-forward, multiplies it element-wise with the [T,
    // width] input and projects it back to hidden.
    if (per_layer_input.defined())
        x = x + rms(at::linear(gelu_tanh(at::linear(x, w.per_layer_input_gate)) * per_layer_input, w.per_layer_projection),
                    w.post_per_layer_input_norm);
    // layer_scalar scales the whole residual stream, residual included.
    return x * w.layer_scalar;
}

}  // namespace vantorel
