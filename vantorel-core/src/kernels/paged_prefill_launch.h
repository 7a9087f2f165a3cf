#pragma once
// Between paged_prefill.cpp and the prefill kernel sources: queue the
// view-key rotation and one tensor-core prefill instance. The instances are
// spread over one source per head dimension so that they compile in parallel.
#include "device/device.h"

#include <vantorel/kernels/attn_params.h>

#include <cstdint>

namespace vantorel::attn {

// rotate_view_keys_kernel of bf16 or f16 (IS_BF16) on `blocks` blocks, one
// per (sequence, view page); view_keys is [blocks, page_size, n_kv_heads, head_dim].
template <bool IS_BF16>
void launch_rotate_view_keys(const PagedAttnParams<void>& p, std::int32_t page_size, void* view_keys,
                             unsigned blocks, device::stream on);

// attn_prefill_tc_kernel of bf16 or f16 for (PAGE, HEAD_DIM) on `blocks`
// blocks; head dimension 512 first raises the kernel's shared-memory limit.
template <bool IS_BF16, int PAGE, int HEAD_DIM>
void launch_attn_prefill_tc(const PagedAttnParams<void>& p, const void* view_keys, unsigned blocks,
                            device::stream on);

}  // namespace vantorel::attn
