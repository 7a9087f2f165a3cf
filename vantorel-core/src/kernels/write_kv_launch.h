#pragma once
// Between paged_attention.cpp and paged_attention.cu: queues write_kv_kernel
// of the instance for (type, page_size) on the current stream.
#include "kernels/kernel_launch.h"

#include <cstdint>

namespace vantorel {

struct write_kv_args {
    void* k_pool;
    void* v_pool;
    const void* k_new;
    const void* v_new;
    const std::int32_t* page_tables;
    const std::int32_t* cu_seqlens_q;  // null for a decode group
    const std::int32_t* seqlens_k;
    std::int32_t num_seqs;
    std::int32_t max_pages;
    std::int32_t n_kv_heads;
    std::int32_t head_dim;
    std::int64_t page_stride;  // element strides of the pools' dimensions 0, 1, 2
    std::int64_t token_stride;
    std::int64_t head_stride;
};

// Raises the page-size dispatch error for sizes other than 16 and 32.
void launch_write_kv_kernel(element_type type, long page_size, const launch_shape& shape,
                            const write_kv_args& args);

}  // namespace vantorel
