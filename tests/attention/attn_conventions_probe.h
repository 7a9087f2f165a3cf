#pragma once
// Test kernels around the attention device conventions: each runs the shared
// device helpers on a list of cases and writes what they give.
#include "kernels/kernel_launch.h"

#include <vantorel/kernels/attn_params.h>

#include <cstdint>

namespace vantorel::testing {

// out[2i], out[2i + 1] = sine and cosine of pair turns[i] at positions[i].
void run_key_rotation(const std::int64_t* turns, const std::int64_t* positions, float* out, int cases);

// keys [n, head_dim] of `type`; weight [head_dim] or null; turns [head_dim / 2];
// out [n, head_dim] float: every pair prepared at positions[r].
void run_prepare_keys(element_type type, const void* keys, const float* weight, const std::int64_t* turns,
                      const std::int64_t* positions, float* out, int n, int head_dim);

// out[t] = the rotary position of slot t under layout (a, b, c), t < slots.
void run_rotary_positions(const std::int32_t* layout, std::int64_t* out, int slots);

// For each query row of p (cu_seqlens_q, seqlens_k, page_tables, num_seqs,
// max_pages, sliding_window are read): out[6 r ..] = seq, q_start, q_count,
// pos, first, and the pool offset of the row's own slot for KV head 1
// (page size 16).
void run_query_rows(const attn::PagedAttnParams<float>& p, std::int64_t* out, int rows);

// One online softmax over logits[0 .. n) with scalar values: out = {m, l,
// sum of p * v divided by l, log-sum-exp}; and the same logits split in two
// halves merged through weight_under: out[4 ..] = {combined l, combined output}.
void run_online_softmax(const float* logits, const float* values, float* out, int n);

// out[i] = mass_row_weight(d[i], rows_after[i], mass_row_base(base[i], pos[i], first[i])).
void run_mass_weights(const float* d, const std::int32_t* rows_after, const float* base, const std::int32_t* pos,
                      const std::int32_t* first, float* out, int cases);

// out[s] = mass_first_page<16> of sequence s of p (cu_view_pages, seqlens_k,
// total_view_pages are read).
void run_mass_first_page(const attn::PagedAttnParams<float>& p, std::int32_t* out);

// The kernels' float constants: log2 e, then 2 pi / 2^32.
void conventions_constants(float* out);

}  // namespace vantorel::testing
