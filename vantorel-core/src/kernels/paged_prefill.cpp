#include "kernels/paged_prefill.h"

#include "device/device.h"
#include "kernels/attn_common.h"
#include "kernels/paged_common.h"

#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

namespace vantorel {
namespace {

// Temporary: the tensor-core prefill launcher replaces this definition.
template <class T, bool IS_BF16>
void launch_tc_prefill(const attn::PagedAttnBatch& batch, device::stream stream) {
    TORCH_CHECK(false, "attn_prefill: the tensor-core path is not built yet");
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
