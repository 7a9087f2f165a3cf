#pragma once
// Prefill attention over the paged KV cache.
#include "kernels/rope_parameters.h"

#include <ATen/core/Tensor.h>

#include <optional>

namespace vantorel {

// Paged attention of one layer for a prefill group: several query rows per
// sequence, the rows of sequence i being rows cu_seqlens_q[i] to
// cu_seqlens_q[i + 1] - 1 of q. Validates every argument (messages begin with
// "attn_prefill"), then runs the float32 path or a tensor-core path, queued
// on the current stream. Returns the output [total_q, n_q_heads, head_dim] in
// q's dtype, complete when the stream gets there. The arguments are those of
// attn::paged_attn_batch.
at::Tensor attn_prefill_cuda(const at::Tensor& q, const at::Tensor& k_pool, const at::Tensor& v_pool,
                             const at::Tensor& page_tables, const at::Tensor& cu_seqlens_q,
                             const at::Tensor& seqlens_k, const at::Tensor& rope_layout, const rope_parameters& rope,
                             double scale, std::optional<long> sliding_window,
                             const std::optional<at::Tensor>& k_norm_weight, const std::optional<at::Tensor>& mass,
                             const std::optional<at::Tensor>& cu_view_pages,
                             const std::optional<at::Tensor>& attention_mass_decay, double mass_base,
                             const std::optional<at::Tensor>& lse_capture);

}  // namespace vantorel

namespace vantorel::attn {

// Whether the current device's opt-in shared memory per block holds the
// prefill kernel instance for this page size and head dimension (raises the
// dispatch error for sizes that are not compiled).
bool prefill_fits(long page_size, long head_dim);

}  // namespace vantorel::attn
