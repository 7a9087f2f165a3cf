#include "kernels/paged_prefill.h"

#include "device/device.h"
#include "kernels/attn_common.h"

namespace vantorel::attn {

bool prefill_fits(long page_size, long head_dim) {
    return dispatch_page_head("attn_prefill", page_size, head_dim, []<int P, int D>(int_constant<P>, int_constant<D>) {
        const std::size_t need = prefill_dynamic_shared_bytes<P, D> + kPrefillStaticSharedBytes;
        return device::current_device_properties().shared_mem_per_block_optin >= need;
    });
}

}  // namespace vantorel::attn
