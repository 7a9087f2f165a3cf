#pragma once
// The abstract decoder-only model the engine drives, and the records of one
// step: its inputs (StepBatch of GroupBatch) and its logits (StepLogits).
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantorel {

// What a model needs of one KV layer. Its position in Model::kv_layers() is
// the KV layer index used for pools, page tables and store keys.
struct kv_layer {
    std::int64_t n_kv_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t n_q_heads = 0;
    bool k_eq_v = false;  // keys only; the values are the keys
    std::optional<std::int64_t> sliding_window;  // tokens; absent: whole context
};

// The pools of one KV layer, [lines, page_size, n_kv_heads, head_dim] views
// of the cache memory. The same tensor twice for a k_eq_v layer.
struct kv {
    at::Tensor k_pool;
    at::Tensor v_pool;
};

// One group of sequences in one step: S sequences in batch order, T query
// rows. A prefill group defines cu_seqlens_q and prefill_seqlens_k; a decode
// group (one row per sequence) defines decode_seqlens_k instead.
struct GroupBatch {
    at::Tensor token_ids;             // int64 [T]
    at::Tensor positions;             // int64 [T], slot of each row in its view
    at::Tensor page_tables;           // int32 [KV layers, S, capacity], 0-padded
    at::Tensor cu_seqlens_q;          // int32 [S + 1], prefill only
    at::Tensor prefill_seqlens_k;     // int32 [S], prefill only
    at::Tensor decode_seqlens_k;      // int32 [S], decode only
    at::Tensor rope_layout;           // int32 [S, 3]
    at::Tensor cu_view_pages;         // int32 [S + 1], when some sequence tracks mass
    at::Tensor page_mass;             // float32 [total view pages], with cu_view_pages
    at::Tensor attention_mass_decay;  // float32 [S], with cu_view_pages
    double mass_base = 0.0;
    at::Tensor logit_rows;            // int64 [R]; undefined: every row
};

struct StepBatch {
    std::optional<GroupBatch> prefill;
    std::optional<GroupBatch> decode;
};

// [R, vocabulary] per group present in the StepBatch.
struct StepLogits {
    std::optional<at::Tensor> prefill;
    std::optional<at::Tensor> decode;
};

class Model {
public:
    virtual std::vector<kv_layer> kv_layers() const = 0;

    // Queues the step on the current stream and returns without waiting.
    // `pools` holds one kv per KV layer, in kv_layers() order.
    virtual StepLogits forward(const StepBatch& batch, std::span<const kv> pools) = 0;

    virtual bool supports_capture() const { return false; }
    virtual void set_capture_layers(const std::vector<std::int64_t>& layers) {}
    virtual at::Tensor captured_q(bool prefill, std::int64_t layer) const { return {}; }
    virtual at::Tensor captured_lse(bool prefill, std::int64_t layer) const { return {}; }

    // The model layers whose attention adds to page_mass.
    virtual void set_relevance_layers(const std::vector<std::int64_t>& layers) = 0;
    // Whether some layer adds to page_mass; without one, eviction has no
    // mass to go by.
    virtual bool has_relevance_layers() const = 0;

    virtual ~Model() = default;
};

}  // namespace vantorel
