#pragma once
// Llama: the dense decoder layers without biases or per-head norms.
#include "kernels/rope_parameters.h"
#include "model/dense_model.h"
#include "model/weights.h"

#include <cstdint>

namespace vantorel {

class LlamaModel : public DenseModel {
public:
    // The weights are shared, not copied, and must be in the engine's KV
    // dtype. The first missing weight in construction order is the one named.
    LlamaModel(std::int64_t n_layers, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
               std::int64_t hidden, std::int64_t intermediate, std::int64_t vocab_size, rope_parameters rope,
               double rms_eps, weight_map weights, const weight_placement& placement);
};

}  // namespace vantorel
