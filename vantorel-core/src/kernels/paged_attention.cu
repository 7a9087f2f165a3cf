#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/attn_common.h"
#include "kernels/attn_conventions.cuh"
#include "kernels/element_access.cuh"
#include "kernels/write_kv_launch.h"

namespace vantorel {
namespace {

// One block per new row t: find its sequence and view position, then copy the
// row's n_kv_heads * head_dim keys and values into that pool slot, element by
// element through the pools' strides.
template <class T, int PAGE>
__global__ void write_kv_kernel(T* k_pool, T* v_pool, const T* __restrict__ k_new, const T* __restrict__ v_new,
                                const std::int32_t* __restrict__ page_tables,
                                const std::int32_t* __restrict__ cu_seqlens_q,
                                const std::int32_t* __restrict__ seqlens_k, std::int32_t num_seqs,
                                std::int32_t max_pages, std::int32_t n_kv_heads, std::int32_t head_dim,
                                std::int64_t page_stride, std::int64_t token_stride, std::int64_t head_stride) {
    const std::int32_t t = static_cast<std::int32_t>(blockIdx.x);
    std::int32_t s = t;
    std::int32_t p = 0;
    if (cu_seqlens_q == nullptr) {
        p = seqlens_k[t] - 1;
    } else {
        s = attn::sequence_of_row(cu_seqlens_q, num_seqs, t);
        p = seqlens_k[s] + t - cu_seqlens_q[s + 1];
    }
    // Rows outside the sequence's table are the caller's error; skipping them
    // keeps the table read and the store inside what the caller passed.
    if (p < 0 || p >= static_cast<std::int64_t>(max_pages) * PAGE) return;
    const std::int32_t page = page_tables[static_cast<std::int64_t>(s) * max_pages + p / PAGE];
    if (page < 0) return;
    const std::int64_t base = page * page_stride + static_cast<std::int64_t>(p % PAGE) * token_stride;

    const std::int64_t row = static_cast<std::int64_t>(n_kv_heads) * head_dim;
    const T* k_src = k_new + t * row;
    const T* v_src = v_new + t * row;
    for (std::int64_t i = threadIdx.x; i < row; i += blockDim.x) {
        const std::int64_t dst = base + (i / head_dim) * head_stride + i % head_dim;
        k_pool[dst] = k_src[i];
        v_pool[dst] = v_src[i];
    }
}

}  // namespace

void launch_write_kv_kernel(element_type type, long page_size, const launch_shape& shape,
                            const write_kv_args& a) {
    with_element_type(type, [&]<class T>(std::type_identity<T>) {
        attn::dispatch_page_size("write_kv", page_size, [&]<int P>(attn::int_constant<P>) {
            static constexpr auto name = device::instance_name("write_kv_kernel", element_name<T>, P);
            device::launch(write_kv_kernel<T, P>,
                           {.name = name.text, .grid = shape.grid, .block = shape.block,
                            .shared_bytes = shape.shared_bytes, .on = device::current_stream()},
                           static_cast<T*>(a.k_pool), static_cast<T*>(a.v_pool), static_cast<const T*>(a.k_new),
                           static_cast<const T*>(a.v_new), a.page_tables, a.cu_seqlens_q, a.seqlens_k, a.num_seqs,
                           a.max_pages, a.n_kv_heads, a.head_dim, a.page_stride, a.token_stride, a.head_stride);
        });
    });
}

}  // namespace vantorel
