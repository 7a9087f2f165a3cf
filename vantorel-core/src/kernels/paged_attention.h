#pragma once
// Decode attention over the paged KV cache, and the KV writes that fill it.
#include <ATen/core/Tensor.h>

#include <optional>

namespace vantorel {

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

}  // namespace vantorel::attn
