#pragma once
// Llama: pre-norm decoder layers with grouped-query attention over the paged
// KV cache and a SwiGLU feed-forward block, then an RMS-normalised head that
// is its own matrix or the embedding's.
#include "kernels/rope_parameters.h"
#include "model/model.h"
#include "model/weights.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vantorel {

// "model.layers.<i>." followed by the names in this order.
struct llama_layer_weights {
    at::Tensor input_layernorm;           // "input_layernorm.weight"
    at::Tensor post_attention_layernorm;  // "post_attention_layernorm.weight"
    at::Tensor q_proj;                    // "self_attn.q_proj.weight"
    at::Tensor k_proj;                    // "self_attn.k_proj.weight"
    at::Tensor v_proj;                    // "self_attn.v_proj.weight"
    at::Tensor o_proj;                    // "self_attn.o_proj.weight"
    at::Tensor gate_proj;                 // "mlp.gate_proj.weight"
    at::Tensor up_proj;                   // "mlp.up_proj.weight"
    at::Tensor down_proj;                 // "mlp.down_proj.weight"
};

class LlamaModel : public Model {
public:
    // The weights are shared, not copied, and must be in the engine's KV
    // dtype. The first missing weight in construction order is the one named.
    LlamaModel(std::int64_t n_layers, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
               std::int64_t hidden, std::int64_t intermediate, std::int64_t vocab_size, rope_parameters rope,
               double rms_eps, weight_map weights);

    // One per layer; layer i reads and writes KV layer i.
    std::vector<kv_layer> kv_layers() const override;
    StepLogits forward(const StepBatch& batch, std::span<const kv> pools) override;
    // Values that name no layer have no effect.
    void set_relevance_layers(const std::vector<std::int64_t>& layers) override;

private:
    at::Tensor layer(at::Tensor x, std::int64_t i, const GroupBatch& group, std::span<const kv> pools) const;
    at::Tensor head(const at::Tensor& x) const;

    std::int64_t n_layers_;
    std::int64_t n_heads_;
    std::int64_t n_kv_heads_;
    std::int64_t head_dim_;
    std::int64_t hidden_;        // unused: every shape comes from the weights
    std::int64_t intermediate_;  // unused, likewise
    std::int64_t vocab_size_;
    rope_parameters rope_;
    double rms_eps_;
    double scale_;  // 1 / sqrt(head_dim)
    at::Tensor embed_tokens_;
    std::optional<at::Tensor> lm_head_;  // absent: the head is the embedding
    at::Tensor norm_;
    std::vector<llama_layer_weights> layers_;
    std::set<std::int64_t> relevance_;
};

// The dense models' default relevance layers: the last ceil(n_layers / 4).
std::set<std::int64_t> default_relevance_layers(std::int64_t n_layers);

}  // namespace vantorel
