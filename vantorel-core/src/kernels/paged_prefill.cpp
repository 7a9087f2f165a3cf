#include "kernels/paged_prefill.h"

#include "device/device.h"
#include "kernels/attn_common.h"
#include "kernels/paged_common.h"
#include "kernels/paged_prefill_launch.h"

#include <ATen/ops/empty.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

namespace vantorel {
namespace {

// Queues the view-key rotation and the prefill kernel instance of the batch's
// page size and head dimension. view_keys lives for this call only: the
// stream-ordered allocator hands its memory out again only after both
// kernels have run.
template <class T, bool IS_BF16>
void launch_tc_prefill(const attn::PagedAttnBatch& batch, device::stream stream) {
    // No query heads: nothing to compute, and an empty grid would leave a
    // launch error behind.
    if (batch.total_q == 0 || batch.n_q_heads == 0) return;
    // A sequence of q rows has at most q / 16 + 1 tiles: a bound on the
    // (tile, head) pairs without reading cu_seqlens_q back.
    const std::int64_t grid = (batch.total_q / 16 + batch.num_seqs) * batch.n_q_heads;
    const attn::PagedAttnParams<void> params = attn::retyped<void>(batch.params<T>());
    const std::int64_t view_pages = batch.num_seqs * batch.max_pages;
    const at::Tensor view_keys =
        at::empty({view_pages, batch.page_size, batch.n_kv_heads, batch.head_dim}, batch.k_pool.options());
    if (view_pages > 0)
        attn::launch_rotate_view_keys<IS_BF16>(params, static_cast<std::int32_t>(batch.page_size),
                                               view_keys.mutable_data_ptr(), static_cast<unsigned>(view_pages),
                                               stream);
    attn::dispatch_page_head("attn_prefill", batch.page_size, batch.head_dim,
                             [&]<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
                                 attn::launch_attn_prefill_tc<IS_BF16, P, D>(params, view_keys.const_data_ptr(),
                                                                            static_cast<unsigned>(grid), stream);
                             });
}

// float32 runs on the scalar path; bfloat16 and float16 on the tensor cores
// when they can serve the batch.
at::Tensor paged_prefill(const attn::PagedAttnBatch& batch) {
    if (batch.total_q == 0 || batch.num_seqs == 0) return batch.out;
    const device::stream stream = device::current_stream();
    const c10::ScalarType type = batch.q.scalar_type();
    if (type == c10::ScalarType::Float) {
        attn::launch_attn_scalar(batch, stream);
        return batch.out;
    }
    attn::require_tensor_core_support("attn_prefill", batch);
    if (type == c10::ScalarType::BFloat16) launch_tc_prefill<c10::BFloat16, true>(batch, stream);
    else launch_tc_prefill<c10::Half, false>(batch, stream);
    return batch.out;
}

}  // namespace

at::Tensor attn_prefill_cuda(const at::Tensor& q, const at::Tensor& k_pool, const at::Tensor& v_pool,
                             const at::Tensor& page_tables, const at::Tensor& cu_seqlens_q,
                             const at::Tensor& seqlens_k, const at::Tensor& rope_layout, const rope_parameters& rope,
                             double scale, std::optional<long> sliding_window,
                             const std::optional<at::Tensor>& k_norm_weight, const std::optional<at::Tensor>& mass,
                             const std::optional<at::Tensor>& cu_view_pages,
                             const std::optional<at::Tensor>& attention_mass_decay, double mass_base,
                             const std::optional<at::Tensor>& lse_capture) {
    return paged_prefill(attn::paged_attn_batch("attn_prefill", q, k_pool, v_pool, page_tables, cu_seqlens_q,
                                                seqlens_k, rope_layout, rope, scale, sliding_window, k_norm_weight,
                                                mass, cu_view_pages, attention_mass_decay, mass_base, lse_capture));
}

}  // namespace vantorel

namespace vantorel::attn {

bool prefill_fits(long page_size, long head_dim) {
    return dispatch_page_head("attn_prefill", page_size, head_dim, []<int P, int D>(int_constant<P>, int_constant<D>) {
        const std::size_t need = prefill_dynamic_shared_bytes<P, D> + kPrefillStaticSharedBytes;
        return device::current_device_properties().shared_mem_per_block_optin >= need;
    });
}

}  // namespace vantorel::attn
