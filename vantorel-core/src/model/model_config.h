#pragma once
// The model configuration records that the Python module builds and the model
// factory reads. Plain values that check nothing: the models check what they
// use. Every field starts at zero (or empty) so that a record that is not
// filled completely holds no indeterminate value.
#include "kernels/rope_parameters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

// Llama, Qwen2 and Qwen3.
struct model_config {
    std::string architecture;  // "llama", "qwen2" or "qwen3"
    std::int64_t n_layers = 0;
    std::int64_t n_heads = 0;     // query heads per layer
    std::int64_t n_kv_heads = 0;  // key and value heads per layer
    std::int64_t head_dim = 0;
    std::int64_t hidden = 0;
    std::int64_t intermediate = 0;
    std::int64_t vocab_size = 0;  // also the engine's exclusive bound of token ids
    rope_parameters rope{};       // every layer's rotation
    double rms_eps = 0;
    std::vector<std::int64_t> relevance_layers;  // layers whose attention mass drives eviction
};

enum class gemma4_layer_type : int { sliding_attention = 0, full_attention = 1 };

// The Gemma 4 hyper-parameters, copied by the Gemma 4 model.
struct gemma4_config {
    std::int64_t vocab_size = 0;  // also the engine's exclusive bound of token ids
    std::int64_t hidden_size = 0;
    std::int64_t n_heads = 0;            // query heads of every layer
    std::int64_t n_kv_heads = 0;         // of a sliding-attention layer
    std::int64_t head_dim = 0;           // of a sliding-attention layer
    std::int64_t global_n_kv_heads = 0;  // of a full-attention layer
    std::int64_t global_head_dim = 0;    // of a full-attention layer
    bool attention_k_eq_v = false;       // full-attention layers keep keys only and use them as values
    std::vector<gemma4_layer_type> layer_types;  // one per layer
    std::int64_t sliding_window = 0;             // tokens, of the sliding-attention layers
    rope_parameters sliding_rope{};
    rope_parameters full_rope{};
    double rms_norm_eps = 0;
    std::optional<double> final_logit_softcapping;  // c in c * tanh(logits / c); absent: no cap
    std::int64_t num_kv_shared_layers = 0;  // last layers that reuse an earlier layer's KV
    std::int64_t hidden_size_per_layer_input = 0;  // 0: no per-layer inputs
    bool enable_moe_block = false;
    std::int64_t top_k_experts = 0;
};

// The factory hands the gemma4_config part to the model.
struct gemma4_model_config : gemma4_config {
    std::vector<std::int64_t> relevance_layers;
};

}  // namespace vantorel
