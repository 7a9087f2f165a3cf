#pragma once
// What the models share to run over the paged KV cache: one group through
// every layer, the queries' rotation, and one layer's KV write and attention
// with the page mass of a relevance layer. Everything is queued on the
// current stream.
#include "kernels/rope_parameters.h"
#include "model/model.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace vantorel {

// Embedding lookup, every layer in order, the rows in group.logit_rows (all
// rows when undefined), then the head.
at::Tensor paged_group_forward(const at::Tensor& embed, const GroupBatch& group, std::int64_t n_layers,
                               const std::function<at::Tensor(at::Tensor, std::int64_t)>& block,
                               const std::function<at::Tensor(at::Tensor)>& head);

// q [T, n_heads * head_dim] rotated at positions (int64 [T]): a new
// contiguous [T, n_heads, head_dim] tensor in q's dtype.
at::Tensor rope_q(const at::Tensor& q, const at::Tensor& positions, std::int64_t n_heads, std::int64_t head_dim,
                  const rope_parameters& rope);

// One layer's attention for one group: writes k_new and v_new ([T, n_kv_heads,
// head_dim], unrotated; undefined k_new writes nothing) into the pools, then
// attends with q ([T, n_q_heads, head_dim], rotated). When mass is wanted and
// the group tracks it, raises group.page_mass in place to at least each view
// page's head-averaged mass at its most attended slot. lse, when defined,
// receives the log-sum-exp of every row and head. Returns [T, n_q_heads,
// head_dim] in q's dtype.
at::Tensor paged_attention(const at::Tensor& q, const at::Tensor& k_new, const at::Tensor& v_new, const kv& pools,
                           std::uint64_t kv_layer, const GroupBatch& group, bool mass_wanted, double scale,
                           const rope_parameters& rope, std::optional<std::int64_t> window,
                           const std::optional<at::Tensor>& k_norm_weight, const at::Tensor& lse);

}  // namespace vantorel
