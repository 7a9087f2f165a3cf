#pragma once
// What Llama, Qwen2 and Qwen3 share: pre-norm decoder layers with grouped-query
// attention over the paged KV cache and a SwiGLU feed-forward block, then an
// RMS-normalised head that is its own matrix or the embedding's. The families
// differ only in the weights their layers have (biases on the q, k and v
// projections, per-head q and k norms), which each names in its own table,
// and Qwen3 also records queries and log-sum-exp values through capture_query.
#include "kernels/rope_parameters.h"
#include "model/model.h"
#include "model/weight_checks.h"
#include "model/weights.h"

#include <ATen/core/Tensor.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vantorel {

// Every weight a dense layer may have; a family leaves undefined what its
// layers do not have.
struct dense_layer_weights {
    at::Tensor input_layernorm;           // [hidden]
    at::Tensor post_attention_layernorm;  // [hidden]
    at::Tensor q_proj;                    // [n_heads * head_dim, hidden]
    at::Tensor k_proj;                    // [n_kv_heads * head_dim, hidden]
    at::Tensor v_proj;                    // [n_kv_heads * head_dim, hidden]
    at::Tensor o_proj;                    // [hidden, n_heads * head_dim]
    at::Tensor q_bias;                    // [n_heads * head_dim]
    at::Tensor k_bias;                    // [n_kv_heads * head_dim]
    at::Tensor v_bias;                    // [n_kv_heads * head_dim]
    at::Tensor q_norm;                    // [head_dim], over each query head
    at::Tensor k_norm;                    // [head_dim], over each key head
    at::Tensor gate_proj;                 // [intermediate, hidden]
    at::Tensor up_proj;                   // [intermediate, hidden]
    at::Tensor down_proj;                 // [hidden, intermediate]
};

// The sizes a dense layer's weights are made of.
enum class dense_dim : std::uint8_t { none, hidden, intermediate, q_width, kv_width, head_dim };

// One weight of a family's layers: its name after "model.layers.<i>.", its
// field and its shape (q_width is n_heads * head_dim, kv_width n_kv_heads *
// head_dim; none ends a 1-D shape). A family's table lists them in the order
// they are looked up.
struct layer_weight {
    const char* name;
    at::Tensor dense_layer_weights::*field;
    std::array<dense_dim, 2> shape;
};

class DenseModel : public Model {
public:
    // One per layer; layer i reads and writes KV layer i.
    std::vector<kv_layer> kv_layers() const override;
    StepLogits forward(const StepBatch& batch, std::span<const kv> pools) override;
    // Refuses, with std::invalid_argument, a list naming no layer of the
    // model, and keeps the set it had.
    void set_relevance_layers(const std::vector<std::int64_t>& layers) override;
    bool has_relevance_layers() const override { return !relevance_.empty(); }

protected:
    // Checks the configuration (std::invalid_argument naming the field), then
    // looks up "model.embed_tokens.weight", "model.norm.weight", the optional
    // "lm_head.weight" and each layer's `layer_weights` in order, the first
    // missing one named as "<name>: missing weight '...'" (with what the
    // weights hold instead, for a common mistake), refuses every other entry
    // of `weights` but the rotary buffers of older checkpoints
    // ("LlamaModel: Llama models have no weight '...'"),
    // then checks every weight's shape, dtype and device in that order
    // (check_weights), all with std::invalid_argument. The weights are
    // shared, not copied.
    DenseModel(const char* name, std::span<const layer_weight> layer_weights, std::int64_t n_layers,
               std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim, std::int64_t hidden,
               std::int64_t intermediate, std::int64_t vocab_size, rope_parameters rope, double rms_eps,
               weight_map weights, const weight_placement& placement);

    // Called in every layer with its normalised, unrotated query [T, n_heads,
    // head_dim]; returns the float32 [T, n_heads] tensor that the attention
    // fills with its log-sum-exp, or an undefined one for none.
    virtual at::Tensor capture_query(std::int64_t layer, const GroupBatch& group, const at::Tensor& q) {
        return {};
    }

private:
    at::Tensor layer(at::Tensor x, std::int64_t i, const GroupBatch& group, std::span<const kv> pools);
    at::Tensor head(const at::Tensor& x) const;

    // The weights of the table in lookup order, with the shapes they must have.
    std::vector<expected_weight> expected_weights(std::span<const layer_weight> layer_weights) const;

    const char* name_;
    std::int64_t n_layers_;
    std::int64_t n_heads_;
    std::int64_t n_kv_heads_;
    std::int64_t head_dim_;
    std::int64_t hidden_;
    std::int64_t intermediate_;
    std::int64_t vocab_size_;
    rope_parameters rope_;
    double rms_eps_;
    double scale_;  // 1 / sqrt(head_dim)
    at::Tensor embed_tokens_;
    std::optional<at::Tensor> lm_head_;  // absent: the head is the embedding
    at::Tensor norm_;
    std::vector<dense_layer_weights> layers_;
    std::set<std::int64_t> relevance_;
};

// The dense models' default relevance layers: the last ceil(n_layers / 4).
std::set<std::int64_t> default_relevance_layers(std::int64_t n_layers);

}  // namespace vantorel
