#pragma once
// Qwen2: the dense decoder layers with biases on the q, k and v projections.
#include "kernels/rope_parameters.h"
#include "model/dense_model.h"
#include "model/weights.h"

#include <cstdint>

namespace vantorel {

class Qwen2Model : public DenseModel {
public:
    // As LlamaModel, each layer also needing "self_attn.{q,k,v}_proj.bias".
    // A present "lm_head.weight" is the head, as for the other families:
    // checkpoints whose head is not tied to the embedding need it.
    Qwen2Model(std::int64_t n_layers, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
               std::int64_t hidden, std::int64_t intermediate, std::int64_t vocab_size, rope_parameters rope,
               double rms_eps, weight_map weights, const weight_placement& placement);
};

}  // namespace vantorel
