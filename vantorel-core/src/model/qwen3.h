#pragma once
// Qwen3: the dense decoder layers with an RMS norm over each query and key
// head before rotation (the pools hold normalised, unrotated keys), and the
// only model that can record, per chosen layer, those queries and the
// attention's log-sum-exp.
#include "kernels/rope_parameters.h"
#include "model/dense_model.h"
#include "model/weights.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace vantorel {

class Qwen3Model : public DenseModel {
public:
    // As LlamaModel, each layer also needing "self_attn.q_norm.weight" and
    // "self_attn.k_norm.weight" after its output projection.
    Qwen3Model(std::int64_t n_layers, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
               std::int64_t hidden, std::int64_t intermediate, std::int64_t vocab_size, rope_parameters rope,
               double rms_eps, weight_map weights, const weight_placement& placement);

    // Drops what the last pass recorded, then runs the step.
    StepLogits forward(const StepBatch& batch, std::span<const kv> pools) override;

    bool supports_capture() const override { return true; }
    // From the next forward pass on; values that name no layer have no effect.
    void set_capture_layers(const std::vector<std::int64_t>& layers) override;
    // The last pass's record for the prefill or decode group: the query
    // [T, n_heads, head_dim] after its norm and before rotation, and the
    // log-sum-exp float32 [T, n_heads], valid once the stream has reached
    // them. Undefined when the layer or the group recorded nothing.
    at::Tensor captured_q(bool prefill, std::int64_t layer) const override;
    at::Tensor captured_lse(bool prefill, std::int64_t layer) const override;

private:
    at::Tensor capture_query(std::int64_t layer, const GroupBatch& group, const at::Tensor& q) override;

    std::set<std::int64_t> capture_layers_;
    std::map<std::int64_t, at::Tensor> captured_q_prefill_;
    std::map<std::int64_t, at::Tensor> captured_q_decode_;
    std::map<std::int64_t, at::Tensor> captured_lse_prefill_;
    std::map<std::int64_t, at::Tensor> captured_lse_decode_;
};

}  // namespace vantorel
