#pragma once
// A dense float64 decoder written from the model definitions with plain
// PyTorch operators, to check the paged models against. It recomputes a
// sequence from its whole history on every call and never reads a pool: its
// own rotary embedding (reference_rotate_keys), RMS norms, causal and window
// masks and grouped-query attention.
//
// The layer record holds what Llama needs. Families that add to it (biases,
// per-head query and key norms, other norm placements, sliding windows, KV
// shared between layers) add optional fields to reference_layer and the
// matching step to run_reference, next to the step they change.
#include "kernels/rope_parameters.h"
#include "model/model_config.h"

#include <ATen/core/Dict.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantorel::testing {

// One decoder layer, every weight float64 on the CPU.
struct reference_layer {
    at::Tensor input_norm;           // [hidden]
    at::Tensor q_proj;               // [n_heads * head_dim, hidden]
    at::Tensor k_proj;               // [n_kv_heads * head_dim, hidden]
    at::Tensor v_proj;               // [n_kv_heads * head_dim, hidden]
    at::Tensor q_bias;               // [n_heads * head_dim]; undefined: none
    at::Tensor k_bias;               // [n_kv_heads * head_dim]; undefined: none
    at::Tensor v_bias;               // [n_kv_heads * head_dim]; undefined: none
    at::Tensor q_norm;               // [head_dim], over each query head; undefined: none
    at::Tensor k_norm;               // [head_dim], over each key head; undefined: none
    at::Tensor o_proj;               // [hidden, n_heads * head_dim]
    at::Tensor post_attention_norm;  // [hidden]
    at::Tensor gate_proj;            // [intermediate, hidden]
    at::Tensor up_proj;              // [intermediate, hidden]
    at::Tensor down_proj;            // [hidden, intermediate]
    rope_parameters rope{};
    std::int64_t window = 0;  // tokens; 0: the whole context
};

struct reference_model {
    std::int64_t n_heads = 0;
    std::int64_t n_kv_heads = 0;
    std::int64_t head_dim = 0;
    double rms_eps = 0;
    double scale = 0;  // of every q.k
    at::Tensor embed;  // [vocabulary, hidden]
    at::Tensor norm;   // [hidden], before the head
    at::Tensor head;   // [vocabulary, hidden]
    std::vector<reference_layer> layers;
};

// The reference of a Llama weight dictionary: "lm_head.weight" when present,
// else the embedding, as the head.
reference_model llama_reference(const model_config& config, const c10::Dict<std::string, at::Tensor>& weights);
// Llama's, with each layer's biases on the q, k and v projections.
reference_model qwen2_reference(const model_config& config, const c10::Dict<std::string, at::Tensor>& weights);
// Llama's, with each layer's per-head q and k norms.
reference_model qwen3_reference(const model_config& config, const c10::Dict<std::string, at::Tensor>& weights);

// [n, n] bool: whether row i may attend to slot t, causally and, with a
// window (0: none), to the last `window` slots up to its own.
at::Tensor reference_visible_slots(std::int64_t n, std::int64_t window);

// One sequence, every row computed. Float64.
struct reference_pass {
    at::Tensor logits;               // [n, vocabulary]: row t predicts the token after tokens[0 .. t]
    std::vector<at::Tensor> keys;    // per KV layer, [n, n_kv_heads, head_dim], normalised, unrotated
    std::vector<at::Tensor> values;  // per KV layer, [n, n_kv_heads, head_dim]
    std::vector<at::Tensor> probs;   // per layer, [n_heads, n, n]: row i's attention over slots; 0 where hidden
    std::vector<at::Tensor> queries;  // per layer, [n, n_heads, head_dim], normalised, unrotated
    std::vector<at::Tensor> lse;      // per layer, [n, n_heads]: log of the sum of exp(scale q.k) over visible slots
};

reference_pass run_reference(const reference_model& model, std::span<const std::int64_t> tokens);

// The page mass that one step of one sequence leaves: the step forwarded rows
// [first_row, first_row + rows) of `pass`, with per-token decay `decay`; each
// relevance layer adds, per slot and head, the weighted probabilities of those
// rows (a row weighs decay * (1 - decay)^(rows after it) * the slots it sees),
// and a page takes the largest over those layers of its head-averaged mass at
// its most attended slot. Float64 [view_pages]; layers that name no layer of
// the model are ignored.
at::Tensor reference_page_mass(const reference_model& model, const reference_pass& pass,
                               const std::vector<std::int64_t>& relevance, std::int64_t first_row, std::int64_t rows,
                               double decay, std::int64_t page_size, std::int64_t view_pages);

// The same for any decoder whose layer l attends within windows[l] tokens
// (0: the whole context) with n_heads query heads.
at::Tensor reference_page_mass(std::span<const std::int64_t> windows, std::int64_t n_heads, const reference_pass& pass,
                               const std::vector<std::int64_t>& relevance, std::int64_t first_row, std::int64_t rows,
                               double decay, std::int64_t page_size, std::int64_t view_pages);

}  // namespace vantorel::testing
