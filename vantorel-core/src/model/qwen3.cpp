/*
 * Qwen3 adds per-head q and k norms to the dense layer table. It also records, for chosen layers,
 * each step's queries and a float32 log-sum-exp buffer for the attention to fill, kept apart for
 * prefill and decode. forward clears all records before each step, so a lookup returns only the
 * latest step's tensors, or an undefined tensor.
 */
#include "model/qwen3.h"

#include <ATen/ATen.h>

#include <utility>

namespace vantorel {
namespace {

using L = dense_layer_weights;
using D = dense_dim;
constexpr layer_weight kLayerWeights[] = {
    {"input_layernorm.weight", &L::input_layernorm, {D::hidden}},
    {"post_attention_layernorm.weight", &L::post_attention_layernorm, {D::hidden}},
    {"self_attn.q_proj.weight", &L::q_proj, {D::q_width, D::hidden}},
    {"self_attn.k_proj.weight", &L::k_proj, {D::kv_width, D::hidden}},
    {"self_attn.v_proj.weight", &L::v_proj, {D::kv_width, D::hidden}},
    {"self_attn.o_proj.weight", &L::o_proj, {D::hidden, D::q_width}},
    {"self_attn.q_norm.weight", &L::q_norm, {D::head_dim}},
    {"self_attn.k_norm.weight", &L::k_norm, {D::head_dim}},
    {"mlp.gate_proj.weight", &L::gate_proj, {D::intermediate, D::hidden}},
    {"mlp.up_proj.weight", &L::up_proj, {D::intermediate, D::hidden}},
    {"mlp.down_proj.weight", &L::down_proj, {D::hidden, D::intermediate}},
};

// A layer with no record gives an undefined tensor, not an error.
at::Tensor find(const std::map<std::int64_t, at::Tensor>& records, std::int64_t layer) {
    const auto found = records.find(layer);
    return found == records.end() ? at::Tensor() : found->second;
}

}  // namespace

Qwen3Model::Qwen3Model(std::int64_t n_layers, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                       std::int64_t hidden, std::int64_t intermediate, std::int64_t vocab_size,
                       rope_parameters rope, double rms_eps, weight_map weights,
                       const weight_placement& placement)
    : DenseModel("Qwen3Model", kLayerWeights, n_layers, n_heads, n_kv_heads, head_dim, hidden, intermediate,
                 vocab_size, rope, rms_eps, std::move(weights), placement) {}

StepLogits Qwen3Model::forward(const StepBatch& batch, std::span<const kv> pools) {
    // Records are cleared up front, so a layer captured in an earlier step but not in this one
    // reads as undefined.
    captured_q_prefill_.clear();
    captured_q_decode_.clear();
    captured_lse_prefill_.clear();
    captured_lse_decode_.clear();
    return DenseModel::forward(batch, pools);
}

void Qwen3Model::set_capture_layers(const std::vector<std::int64_t>& layers) {
    // The call replaces the previous set; duplicate layers collapse.
    capture_layers_ = std::set(layers.begin(), layers.end());
}

at::Tensor Qwen3Model::captured_q(bool prefill, std::int64_t layer) const {
    return find(prefill ? captured_q_prefill_ : captured_q_decode_, layer);
}

at::Tensor Qwen3Model::captured_lse(bool prefill, std::int64_t layer) const {
    return find(prefill ? captured_lse_prefill_ : captured_lse_decode_, layer);
}

// The function returns undefined for a layer outside the capture set. Otherwise it returns the
// same [T, heads] float32 tensor it records, which is still unfilled until the queued attention
// writes into it.
at::Tensor Qwen3Model::capture_query(std::int64_t layer, const GroupBatch& group, const at::Tensor& q) {
    if (!capture_layers_.contains(layer)) return {};
    const bool prefill = group.cu_seqlens_q.defined();
    // The attention writes into the recorded tensor itself.
    at::Tensor lse = at::empty({q.size(0), q.size(1)}, q.options().dtype(at::kFloat));
    (prefill ? captured_q_prefill_ : captured_q_decode_)[layer] = q.detach();
    (prefill ? captured_lse_prefill_ : captured_lse_decode_)[layer] = lse;
    return lse;
}

}  // namespace vantorel
