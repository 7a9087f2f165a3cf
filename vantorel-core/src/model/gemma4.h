#pragma once
// The Gemma 4 family: sliding-window and full-attention layers, the last
// layers reusing an earlier layer's keys and values, optional per-layer
// inputs, full layers that may store keys only (K=V), and an optional
// mixture-of-experts block beside every layer's dense feed-forward.
#include "model/model.h"
#include "model/model_config.h"
#include "model/weight_checks.h"

#include <ATen/core/Dict.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vantorel {

// One layer's tensors; an undefined tensor marks a weight the layer has not.
struct gemma4_layer_weights {
    at::Tensor input_layernorm;
    at::Tensor post_attention_layernorm;
    at::Tensor pre_feedforward_layernorm;
    at::Tensor post_feedforward_layernorm;
    at::Tensor q_proj;
    at::Tensor q_norm;
    at::Tensor k_proj;  // layers that keep KV
    at::Tensor k_norm;  // layers that keep KV
    at::Tensor v_proj;  // layers that keep KV, unless K=V
    at::Tensor o_proj;
    at::Tensor gate_proj;
    at::Tensor up_proj;
    at::Tensor down_proj;
    at::Tensor layer_scalar;
    // Per-layer inputs.
    at::Tensor per_layer_input_gate;
    at::Tensor per_layer_projection;
    at::Tensor post_per_layer_input_norm;
    // Mixture of experts.
    at::Tensor router_proj;              // [E, hidden]
    at::Tensor router_scale;             // [hidden]
    at::Tensor router_per_expert_scale;  // [E]
    at::Tensor experts_gate_up_proj;     // [E, 2 J, hidden]: gate rows, then up rows
    at::Tensor experts_down_proj;        // [E, hidden, J]
    at::Tensor pre_feedforward_layernorm_2;
    at::Tensor post_feedforward_layernorm_1;
    at::Tensor post_feedforward_layernorm_2;
};

class Gemma4Model final : public Model {
public:
    // Weights are named "model.language_model." + the checkpoint's name, the
    // optional head "lm_head.weight", and shared, not copied. Raises
    // std::invalid_argument for a bad configuration or a missing weight, the
    // first failure in lookup order, then for any weight the model would not
    // read (outside the vision and audio parts of a multimodal checkpoint),
    // then for the first weight, in lookup order, whose shape, dtype or
    // device is not what the configuration and `placement` say.
    Gemma4Model(gemma4_config config, const c10::Dict<std::string, at::Tensor>& weights,
                const weight_placement& placement);

    // One entry per layer that keeps its own keys and values.
    std::vector<kv_layer> kv_layers() const override;
    StepLogits forward(const StepBatch& batch, std::span<const kv> pools) override;
    // Only full-attention layers; a refused list leaves the set as it was.
    void set_relevance_layers(const std::vector<std::int64_t>& layers) override;
    bool has_relevance_layers() const override { return !relevance.empty(); }

    // The KV layer that model layer i writes or, for a shared layer, reads.
    std::uint64_t kv_layer_of(std::int64_t layer) const { return kv_index.at(static_cast<std::size_t>(layer)); }
    const std::set<std::int64_t>& relevance_layers() const { return relevance; }

private:
    // The sizes and values of the configuration, beyond the layer plan's.
    void check_sizes(bool any_sliding) const;
    // Every weight found, in lookup order, against the configuration.
    void check_loaded_weights(const weight_placement& placement) const;
    at::Tensor group_forward(const GroupBatch& group, std::span<const kv> pools) const;
    at::Tensor block(at::Tensor x, std::int64_t layer, const at::Tensor& per_layer_input, const GroupBatch& group,
                     std::span<const kv> pools) const;

    gemma4_config config;
    std::int64_t n_layers;
    std::vector<std::uint64_t> kv_index;
    std::vector<kv_layer> kv_layer_list;
    at::Tensor embed_tokens;
    at::Tensor lm_head;  // "lm_head.weight"; undefined: the embedding is the head
    at::Tensor final_norm;
    at::Tensor embed_tokens_per_layer;
    at::Tensor per_layer_model_projection;
    at::Tensor per_layer_projection_norm;
    std::vector<gemma4_layer_weights> layers;
    // Weights of the norms without a learned scale.
    at::Tensor unit_head_dim;
    at::Tensor unit_global_head_dim;
    at::Tensor unit_hidden;
    std::set<std::int64_t> relevance;
};

}  // namespace vantorel
