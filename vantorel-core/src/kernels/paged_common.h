#pragma once
// The validated arguments of one paged attention call, the pool rules shared
// with the KV writes, the rule of which KV layers attention can serve, and
// the float32 path.
#include "device/device.h"
#include "kernels/rope_parameters.h"

#include <vantorel/kernels/attn_params.h>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorel {

// The KV dtypes attention takes: float32 on the scalar path, float16 and
// bfloat16 on the tensor cores.
inline constexpr c10::ScalarType attention_dtypes[] = {c10::ScalarType::Float, c10::ScalarType::Half,
                                                       c10::ScalarType::BFloat16};
// "torch.float32, torch.float16 or torch.bfloat16"
std::string attention_dtype_names();

// Why attention cannot run for this element type, page size, head dimension
// and head grouping on the current device; no value when it can.
std::optional<std::string> attention_unsupported_reason(c10::ScalarType dtype, long page_size, long head_dim,
                                                        long n_q_heads, long n_kv_heads);

}  // namespace vantorel

namespace vantorel::attn {

// One attention call for one layer and one group of sequences. Tensors that
// already had the needed layout are the caller's own, not copies.
struct PagedAttnBatch {
    at::Tensor q;                     // [total_q, n_q_heads, head_dim], contiguous
    at::Tensor k_pool;                // [num_pages, page_size, n_kv_heads, head_dim]
    at::Tensor v_pool;                // same shape and strides (may be k_pool itself)
    at::Tensor page_tables;           // int32 [num_seqs, max_pages]
    at::Tensor cu_seqlens_q;          // int32 [num_seqs + 1]; undefined in a decode call
    at::Tensor seqlens_k;             // int32 [num_seqs]
    at::Tensor rope_layout;           // int32 [num_seqs, 3]
    at::Tensor rope_turns;            // int64 [head_dim / 2], the cached turns table
    at::Tensor k_norm_weight;         // float32 [head_dim], or undefined
    at::Tensor mass;                  // fp32 [total_view_pages, page_size, n_q_heads], or undefined
    at::Tensor cu_view_pages;         // int32 [num_seqs + 1], or undefined
    at::Tensor attention_mass_decay;  // fp32 [num_seqs], or undefined
    at::Tensor out;                   // like q, uninitialised
    at::Tensor lse_capture;           // fp32, total_q * n_q_heads elements, or undefined
    double mass_base = 0;
    double scale = 0;
    std::int64_t sliding_window = 0;  // 0: no window
    std::int64_t num_seqs = 0;
    std::int64_t total_q = 0;
    std::int64_t n_q_heads = 0;
    std::int64_t n_kv_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t page_size = 0;
    std::int64_t max_pages = 0;

    // The kernels' parameter record with element type T (void gives the
    // untyped record that host code passes to a kernel source).
    template <class T>
    PagedAttnParams<T> params() const;
};

// Raises the check error, each message beginning with `name`, unless the two
// pools are 4-D of one shape and stride, with packed head_dim and every page,
// token and head starting at a multiple of 16 bytes.
void check_pools(const char* name, const at::Tensor& k_pool, const at::Tensor& v_pool);

// Validates one call (name: "attn_prefill" or "attn_decode", which begins
// every message) and builds its batch; cu_seqlens_q is absent in a decode call.
// Shapes and dtypes only: nothing is read back from the device.
PagedAttnBatch paged_attn_batch(const char* name, const at::Tensor& q, const at::Tensor& k_pool,
                                const at::Tensor& v_pool, const at::Tensor& page_tables,
                                const std::optional<at::Tensor>& cu_seqlens_q, const at::Tensor& seqlens_k,
                                const at::Tensor& rope_layout, const rope_parameters& rope, double scale,
                                std::optional<long> sliding_window, const std::optional<at::Tensor>& k_norm_weight,
                                const std::optional<at::Tensor>& mass,
                                const std::optional<at::Tensor>& cu_view_pages,
                                const std::optional<at::Tensor>& attention_mass_decay, double mass_base,
                                const std::optional<at::Tensor>& lse_capture);

// The float32 path of prefill and decode alike (with or without
// cu_seqlens_q): one block of 128 threads per query row and head, without
// tensor cores. Does nothing without rows or sequences; raises PyTorch's
// not-implemented error for a dtype other than the four floating types and
// the check error "attn_scalar: unsupported page_size ..." for page sizes
// other than 16 and 32, before anything is queued on `stream`.
void launch_attn_scalar(const PagedAttnBatch& batch, device::stream stream);

// Raises the check error name + ": " + the reason when the tensor-core paths
// cannot serve the batch's dtype, sizes and grouping on the current device.
void require_tensor_core_support(const char* name, const PagedAttnBatch& batch);

namespace detail {
// Null for an undefined tensor and for one without elements.
inline void* data_or_null(const at::Tensor& t) {
    return t.defined() && t.numel() > 0 ? t.mutable_data_ptr() : nullptr;
}
}  // namespace detail

template <class T>
PagedAttnParams<T> PagedAttnBatch::params() const {
    using detail::data_or_null;
    PagedAttnParams<T> p{};
    p.q = static_cast<const T*>(data_or_null(q));
    p.k_pool = static_cast<const T*>(data_or_null(k_pool));
    p.v_pool = static_cast<const T*>(data_or_null(v_pool));
    p.page_stride = k_pool.stride(0);
    p.token_stride = k_pool.stride(1);
    p.head_stride = k_pool.stride(2);
    p.page_tables = static_cast<const std::int32_t*>(data_or_null(page_tables));
    p.cu_seqlens_q = static_cast<const std::int32_t*>(data_or_null(cu_seqlens_q));
    p.seqlens_k = static_cast<const std::int32_t*>(data_or_null(seqlens_k));
    p.rope_layout = static_cast<const std::int32_t*>(data_or_null(rope_layout));
    p.rope_turns = static_cast<const std::int64_t*>(data_or_null(rope_turns));
    p.k_norm_weight = static_cast<const float*>(data_or_null(k_norm_weight));
    p.mass = static_cast<float*>(data_or_null(mass));
    p.cu_view_pages = static_cast<const std::int32_t*>(data_or_null(cu_view_pages));
    p.attention_mass_decay = static_cast<const float*>(data_or_null(attention_mass_decay));
    p.mass_base = static_cast<float>(mass_base);
    p.out = static_cast<T*>(data_or_null(out));
    p.lse_capture = static_cast<float*>(data_or_null(lse_capture));
    p.num_seqs = static_cast<std::int32_t>(num_seqs);
    p.n_q_heads = static_cast<std::int32_t>(n_q_heads);
    p.n_kv_heads = static_cast<std::int32_t>(n_kv_heads);
    p.head_dim = static_cast<std::int32_t>(head_dim);
    p.max_pages = static_cast<std::int32_t>(max_pages);
    p.group = static_cast<std::int32_t>(n_q_heads / n_kv_heads);
    p.total_view_pages = mass.defined() ? static_cast<std::int32_t>(mass.size(0)) : 0;
    // A window beyond any 32-bit context sees everything; truncating it could
    // turn it into a small one.
    p.sliding_window = static_cast<std::int32_t>(std::min<std::int64_t>(sliding_window, INT32_MAX));
    p.scale = static_cast<float>(scale);
    return p;
}

}  // namespace vantorel::attn
