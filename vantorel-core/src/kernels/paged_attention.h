#pragma once
// Decode attention over the paged KV cache, and the KV writes that fill it.
#include "kernels/paged_common.h"
#include "kernels/rope_parameters.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

namespace vantorel {

// Paged attention of one layer for a decode group: one query row per
// sequence, row i belonging to sequence i. The arguments are those of
// attn_prefill_cuda without cu_seqlens_q, then num_splits: 0 lets the decode
// path choose its split over pages, a positive count forces that many splits
// on the tensor-core path. Messages begin with "attn_decode". Returns the
// output [num_seqs, n_q_heads, head_dim] in q's dtype, queued on the current
// stream.
at::Tensor attn_decode_cuda(const at::Tensor& q, const at::Tensor& k_pool, const at::Tensor& v_pool,
                            const at::Tensor& page_tables, const at::Tensor& seqlens_k, const at::Tensor& rope_layout,
                            const rope_parameters& rope, double scale, std::optional<long> sliding_window,
                            const std::optional<at::Tensor>& k_norm_weight, const std::optional<at::Tensor>& mass,
                            const std::optional<at::Tensor>& cu_view_pages,
                            const std::optional<at::Tensor>& attention_mass_decay, double mass_base,
                            const std::optional<at::Tensor>& lse_capture, std::int64_t num_splits);

// Stores the keys and values of a step's new tokens, unrotated, at the pool
// slots their view positions select through the page tables:
// k_pool, v_pool [num_pages, page_size, n_kv_heads, head_dim] (written in
// place through their strides; v_pool may be k_pool itself), k_new, v_new
// [num_new_tokens, n_kv_heads, head_dim], page_tables int32 [num_seqs,
// max_pages], cu_seqlens_q int32 [num_seqs + 1] for a prefill group (absent:
// one new token per sequence), seqlens_k int32 [num_seqs] (view lengths, the
// new tokens included). Queued on the current stream.
void write_kv_cuda(const at::Tensor& k_pool, const at::Tensor& v_pool, const at::Tensor& k_new,
                   const at::Tensor& v_new, const at::Tensor& page_tables,
                   const std::optional<at::Tensor>& cu_seqlens_q, const at::Tensor& seqlens_k);

}  // namespace vantorel

namespace vantorel::attn {

// Whether the current device's opt-in shared memory per block holds the
// decode kernel instance for this page size and head dimension (raises the
// dispatch error for sizes that are not compiled).
bool decode_fits(long page_size, long head_dim);

// Planning of the decode's split over pages.

// The most pages that w consecutive tokens can touch.
std::int64_t window_page_span(std::int64_t w, std::int64_t page_size);

// The split count (at least 1; 1 is the single pass) for head_blocks
// (sequence, KV head) pairs over `pages` pages each, on a device that holds
// `resident` split blocks at once: the fewest waves of blocks times the
// pages of one split plus one, ties to the fewest splits, at most 128.
// Requires pages >= 1 and resident >= 1.
int auto_splits(std::int64_t head_blocks, std::int64_t pages, std::int64_t resident);

// The split blocks the current device holds at once for the batch's page
// size and head dim: measured once per process for each element type, page
// size, head dim, tuning row and device, on that device.
// Instances (c10::BFloat16, true) and (c10::Half, false).
template <class T, bool IS_BF16>
std::int64_t resident_split_ctas(const PagedAttnBatch& batch);

}  // namespace vantorel::attn
