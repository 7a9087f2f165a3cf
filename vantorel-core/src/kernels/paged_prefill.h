#pragma once
// Prefill attention over the paged KV cache.
namespace vantorel::attn {

// Whether the current device's opt-in shared memory per block holds the
// prefill kernel instance for this page size and head dimension (raises the
// dispatch error for sizes that are not compiled).
bool prefill_fits(long page_size, long head_dim);

}  // namespace vantorel::attn
