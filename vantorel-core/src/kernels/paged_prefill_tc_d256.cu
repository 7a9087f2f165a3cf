// The tensor-core prefill instances of head dimension 256.
#include "kernels/paged_prefill_tc.cuh"

namespace vantorel::attn {

template void launch_attn_prefill_tc<true, 16, 256>(const PagedAttnParams<void>&, const void*, unsigned,
                                                  device::stream);
template void launch_attn_prefill_tc<true, 32, 256>(const PagedAttnParams<void>&, const void*, unsigned,
                                                  device::stream);
template void launch_attn_prefill_tc<false, 16, 256>(const PagedAttnParams<void>&, const void*, unsigned,
                                                  device::stream);
template void launch_attn_prefill_tc<false, 32, 256>(const PagedAttnParams<void>&, const void*, unsigned,
                                                  device::stream);

}  // namespace vantorel::attn
