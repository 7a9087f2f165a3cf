#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "device/memory.cuh"
#include "kernels/attn_conventions.cuh"
#include "kernels/element_access.cuh"
#include "kernels/paged_prefill_launch.h"

#include <type_traits>

namespace vantorel::attn {
namespace {

// One block per (sequence s, view page v): writes the page's keys, rotated to
// their view slots' rotary positions, into view_keys page b. Pages past the
// view, and pages wholly before the window of the sequence's first query row,
// are left unwritten and their table entries unread.
template <class T>
__global__ void rotate_view_keys_kernel(PagedAttnParams<T> p, std::int32_t page_size, T* view_keys) {
    const std::int32_t b = static_cast<std::int32_t>(blockIdx.x);
    const std::int32_t s = b / p.max_pages;
    const std::int32_t v = b % p.max_pages;
    const std::int32_t len = p.seqlens_k[s];
    const std::int32_t start = v * page_size;
    const std::int32_t n = len - start < page_size ? len - start : page_size;
    if (n < 1) return;
    const std::int32_t q_count = p.cu_seqlens_q[s + 1] - p.cu_seqlens_q[s];
    if (start + page_size <= first_visible_slot(len - q_count, p.sliding_window)) return;

    const std::int32_t page = p.page_tables[static_cast<std::int64_t>(s) * p.max_pages + v];
    const rotary_layout layout = load_rotary_layout(p.rope_layout, s);
    const std::int32_t half = p.head_dim / 2;
    const std::int32_t per_token = p.n_kv_heads * half;
    for (std::int32_t i = static_cast<std::int32_t>(threadIdx.x); i < n * per_token;
         i += static_cast<std::int32_t>(blockDim.x)) {
        const std::int32_t t = i / per_token;
        const std::int32_t h = i % per_token / half;
        const std::int32_t j = i % half;
        const T* key = p.k_pool + page * p.page_stride + t * p.token_stride + h * p.head_stride;
        const float2 k = prepare_key_pair<T>(to_float(device::load_global(key + j)),
                                             to_float(device::load_global(key + j + half)), p.k_norm_weight, j, half,
                                             p.rope_turns[j], layout.position(start + t));
        T* dst = view_keys + ((static_cast<std::int64_t>(b) * page_size + t) * p.n_kv_heads + h) * p.head_dim;
        device::store_global(dst + j, from_float<T>(k.x));
        device::store_global(dst + j + half, from_float<T>(k.y));
    }
}

}  // namespace

template <bool IS_BF16>
void launch_rotate_view_keys(const PagedAttnParams<void>& p, std::int32_t page_size, void* view_keys,
                             unsigned blocks, device::stream on) {
    using T = std::conditional_t<IS_BF16, __nv_bfloat16, __half>;
    static constexpr auto name = device::instance_name("rotate_view_keys_kernel", element_name<T>);
    device::launch(rotate_view_keys_kernel<T>,
                   {.name = name.text, .grid = {blocks}, .block = {256}, .on = on}, retyped<T>(p),
                   page_size, static_cast<T*>(view_keys));
}

template void launch_rotate_view_keys<true>(const PagedAttnParams<void>&, std::int32_t, void*, unsigned,
                                            device::stream);
template void launch_rotate_view_keys<false>(const PagedAttnParams<void>&, std::int32_t, void*, unsigned,
                                             device::stream);

}  // namespace vantorel::attn
