#pragma once
// The parameter record that every paged-attention kernel takes by value, and
// the consistency rule of its attention-mass inputs. Plain C++ without torch
// or CUDA headers, so host code and kernel sources share it.
#include <cstdint>
#include <span>
#include <type_traits>

namespace vantorel::attn {

// Largest head dimension any attention path accepts.
inline constexpr int kMaxHeadDim = 512;

// One attention call as the kernels see it. A pointer is null for a tensor
// that was not given or has no elements. The page size is not a field: every
// kernel has it as a compile-time argument.
template <class T>
struct PagedAttnParams {
    const T* q;              // [total_q, n_q_heads, head_dim], rotated by the caller
    const T* k_pool;         // [num_pages, page_size, n_kv_heads, head_dim], unrotated
    const T* v_pool;         // same shape and strides as k_pool
    std::int64_t page_stride;   // element strides of the pools' dimensions 0, 1, 2
    std::int64_t token_stride;
    std::int64_t head_stride;
    const std::int32_t* page_tables;   // [num_seqs, max_pages]
    const std::int32_t* cu_seqlens_q;  // [num_seqs + 1]; null in a decode call
    const std::int32_t* seqlens_k;     // [num_seqs]
    const std::int32_t* rope_layout;   // [num_seqs, 3]
    const std::int64_t* rope_turns;    // [head_dim / 2]: turns per position, 64-bit fractions
    const float* k_norm_weight;        // [head_dim]
    float* mass;                       // [total_view_pages, page_size, n_q_heads]
    const std::int32_t* cu_view_pages; // [num_seqs + 1]
    const float* attention_mass_decay; // [num_seqs]
    float mass_base;
    T* out;                            // [total_q, n_q_heads, head_dim]
    float* lse_capture;                // total_q * n_q_heads, row-major
    std::int32_t num_seqs;
    std::int32_t n_q_heads;
    std::int32_t n_kv_heads;
    std::int32_t head_dim;
    std::int32_t max_pages;
    std::int32_t group;             // query heads per KV head
    std::int32_t total_view_pages;  // mass.size(0), 0 without mass
    std::int32_t sliding_window;    // 0: no window
    float scale;
};

// The same record read with another element type of the same width, such as
// the device's __half for c10::Half, or from the untyped record (T = void)
// that host code hands to a kernel source.
template <class U, class T>
PagedAttnParams<U> retyped(const PagedAttnParams<T>& p) {
    if constexpr (!std::is_void_v<T> && !std::is_void_v<U>)
        static_assert(sizeof(T) == sizeof(U) && alignof(T) == alignof(U), "retyped: element widths differ");
    PagedAttnParams<U> r{};
    r.q = static_cast<const U*>(static_cast<const void*>(p.q));
    r.k_pool = static_cast<const U*>(static_cast<const void*>(p.k_pool));
    r.v_pool = static_cast<const U*>(static_cast<const void*>(p.v_pool));
    r.page_stride = p.page_stride;
    r.token_stride = p.token_stride;
    r.head_stride = p.head_stride;
    r.page_tables = p.page_tables;
    r.cu_seqlens_q = p.cu_seqlens_q;
    r.seqlens_k = p.seqlens_k;
    r.rope_layout = p.rope_layout;
    r.rope_turns = p.rope_turns;
    r.k_norm_weight = p.k_norm_weight;
    r.mass = p.mass;
    r.cu_view_pages = p.cu_view_pages;
    r.attention_mass_decay = p.attention_mass_decay;
    r.mass_base = p.mass_base;
    r.out = static_cast<U*>(static_cast<void*>(p.out));
    r.lse_capture = p.lse_capture;
    r.num_seqs = p.num_seqs;
    r.n_q_heads = p.n_q_heads;
    r.n_kv_heads = p.n_kv_heads;
    r.head_dim = p.head_dim;
    r.max_pages = p.max_pages;
    r.group = p.group;
    r.total_view_pages = p.total_view_pages;
    r.sliding_window = p.sliding_window;
    r.scale = p.scale;
    return r;
}

// The seq_mass condition for one sequence: its rows [first, end) of `mass`
// lie inside the tensor and cover every view slot it has. Attention with mass
// adds to mass[(first * page_size + t) * n_q_heads + h] for the visible slots
// t < seqlen_k, so a sequence that breaks this would write outside its rows.
constexpr bool seq_mass(std::int64_t first, std::int64_t end, std::int64_t page_size, std::int64_t seqlen_k,
                        std::int64_t total_view_pages) {
    return first >= 0 && (end - first) * page_size >= seqlen_k && end <= total_view_pages;
}

// The condition for every sequence of a call, from the host values that the
// call's cu_view_pages [num_seqs + 1] and seqlens_k [num_seqs] were built from.
inline bool seq_mass_holds(std::span<const std::int32_t> cu_view_pages, std::span<const std::int32_t> seqlens_k,
                           std::int64_t page_size, std::int64_t total_view_pages) {
    if (cu_view_pages.size() != seqlens_k.size() + 1) return false;
    for (std::size_t s = 0; s < seqlens_k.size(); ++s)
        if (!seq_mass(cu_view_pages[s], cu_view_pages[s + 1], page_size, seqlens_k[s], total_view_pages))
            return false;
    return true;
}

}  // namespace vantorel::attn
