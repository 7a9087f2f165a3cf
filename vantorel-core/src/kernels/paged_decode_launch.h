#pragma once
// Between the decode launcher (paged_attention.cpp) and the decode kernel
// sources: the instances' launch functions and the buffers they are handed.
// Each head dimension's instances are compiled in a source of their own.
#include "device/device.h"

#include <vantorel/kernels/attn_params.h>

#include <cstdint>

namespace vantorel {

inline constexpr unsigned kDecodeThreads = 256;  // the single-pass and split kernels
inline constexpr unsigned kDecodeMergeThreads = 128;  // the combine and mass kernels

// The combine kernel keeps 128 floats of reduction space and one weight per
// split in dynamic shared memory, within the default 48 KiB.
inline constexpr std::int64_t kMaxDecodeSplits = (48 * 1024) / 4 - 128;

constexpr std::size_t decode_combine_shared_bytes(std::int32_t splits) {
    return (static_cast<std::size_t>(splits) + 128) * 4;
}

// Every visible slot's scaled logit, [num_seqs, n_kv_heads, max_pages *
// page_size, group] floats, for the attention-mass pass; null without mass.
struct decode_scratch {
    float* logits = nullptr;
    std::int64_t seq_stride = 0;   // n_kv_heads * head_stride
    std::int64_t head_stride = 0;  // max_pages * page_size * group
};

// The split path's partial results, per (sequence, KV head, split, group row):
// o [.., head_dim] the unnormalised output, m the largest scaled logit
// (-inf when the split saw no key) and l the sum of e^(logit - m).
struct decode_partials {
    float* o = nullptr;
    float* m = nullptr;
    float* l = nullptr;
    std::int32_t splits = 1;
    std::int32_t chunk = 0;  // pages per split
};

// p: the call's record with untyped element pointers. Each function queues
// one kernel on `on`, with `blocks` blocks; the head-dimension-512 instances
// raise their shared-memory limit first (raising the CUDA check on failure).
template <bool IS_BF16, int P, int D>
void launch_decode_single(const attn::PagedAttnParams<void>& p, const decode_scratch& scratch, unsigned blocks,
                          device::stream on);
template <bool IS_BF16, int P, int D>
void launch_decode_split(const attn::PagedAttnParams<void>& p, const decode_scratch& scratch,
                         const decode_partials& parts, unsigned blocks, device::stream on);
// Blocks of the split kernel one multiprocessor holds at once.
template <bool IS_BF16, int P, int D>
int decode_split_blocks_per_sm();

// lse: [num_seqs, n_q_heads] floats, receives the merged log-sum-exp.
template <bool IS_BF16>
void launch_decode_combine(const attn::PagedAttnParams<void>& p, float* lse, const decode_partials& parts,
                           unsigned blocks, device::stream on);
template <bool IS_BF16>
void launch_decode_mass(const attn::PagedAttnParams<void>& p, std::int32_t page_size, const decode_scratch& scratch,
                        const float* lse, unsigned blocks, device::stream on);

}  // namespace vantorel
