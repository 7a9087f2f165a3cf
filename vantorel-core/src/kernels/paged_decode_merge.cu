// The split decode's combine and mass kernels, one instance per element type.
#include "kernels/paged_decode.cuh"

namespace vantorel {

template void launch_decode_combine<true>(const attn::PagedAttnParams<void>&, float*, const decode_partials&,
                                          unsigned, device::stream);
template void launch_decode_combine<false>(const attn::PagedAttnParams<void>&, float*, const decode_partials&,
                                           unsigned, device::stream);
template void launch_decode_mass<true>(const attn::PagedAttnParams<void>&, std::int32_t, const decode_scratch&,
                                       const float*, unsigned, device::stream);
template void launch_decode_mass<false>(const attn::PagedAttnParams<void>&, std::int32_t, const decode_scratch&,
                                        const float*, unsigned, device::stream);

}  // namespace vantorel
