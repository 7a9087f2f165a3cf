#pragma once
// The rules every paged-attention kernel follows, whatever its tiling: where a
// view slot's key lives, which slots a query row sees, the rotary position of
// a stored key and its rotation by a fixed-point phase, the online softmax,
// and the weights of the attention mass. Kernel sources include this after
// device/kernel.cuh.
#include "device/kernel.cuh"
#include "device/ptx.cuh"
#include "kernels/element_access.cuh"

#include <vantorel/kernels/attn_params.h>

#include <cstdint>

namespace vantorel::attn {

// log2 e and 2 pi / 2^32 as the kernels round them (0x3FB8AA3B, 0x30C90FDB).
inline constexpr float kLog2e = 1.442695f;
inline constexpr float kTurnUnitRadians = 1.4629181e-9f;

// ---- Query rows and view slots ------------------------------------------

// The sequence of query row `row`: the last one whose first row is at or
// before it (a sequence without rows starts where the next one does and is
// passed over). cu_seqlens_q holds num_seqs + 1 prefix sums.
__device__ __forceinline__ std::int32_t sequence_of_row(const std::int32_t* cu_seqlens_q, std::int32_t num_seqs,
                                                        std::int32_t row) {
    if (num_seqs < 2) return 0;
    std::int32_t lo = 0, hi = num_seqs;
    while (hi - lo > 1) {
        const std::int32_t mid = (lo + hi) / 2;
        if (cu_seqlens_q[mid] > row) hi = mid;
        else lo = mid;
    }
    return lo;
}

// The first slot a row at view position `pos` sees: causal, and with a window
// of w > 0 tokens the last w slots up to and including its own.
__device__ __forceinline__ std::int32_t first_visible_slot(std::int32_t pos, std::int32_t sliding_window) {
    if (sliding_window <= 0) return 0;
    const std::int32_t first = pos - sliding_window + 1;
    return first > 0 ? first : 0;
}

// One query row: its sequence, the sequence's rows, its view position and
// the slots [first, pos] it sees.
struct query_row {
    std::int32_t seq;
    std::int32_t q_start;
    std::int32_t q_count;
    std::int32_t pos;
    std::int32_t first;
};

// Without cu_seqlens_q (decode) row r is sequence r's only row.
template <class T>
__device__ __forceinline__ query_row locate_query_row(const PagedAttnParams<T>& p, std::int32_t row) {
    query_row r{row, row, 1, 0, 0};
    if (p.cu_seqlens_q != nullptr) {
        r.seq = sequence_of_row(p.cu_seqlens_q, p.num_seqs, row);
        r.q_start = p.cu_seqlens_q[r.seq];
        r.q_count = p.cu_seqlens_q[r.seq + 1] - r.q_start;
    }
    r.pos = p.seqlens_k[r.seq] - r.q_count + (row - r.q_start);
    r.first = first_visible_slot(r.pos, p.sliding_window);
    return r;
}

// Element offset, in either pool, of view slot t of sequence seq for KV head
// g: page t / PAGE of the sequence's table row, token slot t mod PAGE.
template <int PAGE, class T>
__device__ __forceinline__ std::int64_t view_slot_offset(const PagedAttnParams<T>& p, std::int32_t seq, std::int32_t t,
                                                         std::int32_t g) {
    const std::int32_t line = p.page_tables[static_cast<std::int64_t>(seq) * p.max_pages + t / PAGE];
    return line * p.page_stride + static_cast<std::int64_t>(t % PAGE) * p.token_stride + g * p.head_stride;
}

// ---- Rotary layout and stored-key rotation ------------------------------

// A sequence's rotary layout (a, b, c): slot t rotates at t below a, at c in
// [a, b), and at c + 1 + (t - b) from b on. (0, 0, -1) maps every slot to itself.
struct rotary_layout {
    std::int32_t a;
    std::int32_t b;
    std::int32_t c;

    __device__ __forceinline__ std::int64_t position(std::int32_t t) const {
        if (t < a) return t;
        if (t < b) return c;
        return static_cast<std::int64_t>(c) + 1 + (static_cast<std::int64_t>(t) - b);
    }
};

__device__ __forceinline__ rotary_layout load_rotary_layout(const std::int32_t* rope_layout, std::int32_t seq) {
    const std::int32_t* row = rope_layout + static_cast<std::int64_t>(seq) * 3;
    return {row[0], row[1], row[2]};
}

// The sine and cosine of one pair's angle at one position.
struct rotation {
    float sin;
    float cos;
};

// The phase turns * position modulo one turn, exact in 64-bit fixed point;
// only the residual within the nearest quarter turn (|residual| <= 1/8 turn)
// goes through the fast float sine and cosine, then the quadrant turns them.
__device__ __forceinline__ rotation key_rotation(std::int64_t turns, std::int64_t position) {
    const std::uint64_t phase = static_cast<std::uint64_t>(turns) * static_cast<std::uint64_t>(position);
    const auto h32 = static_cast<std::uint32_t>(phase >> 32);  // units of 2^-32 turn
    const std::uint32_t u = h32 + (1u << 29);
    const std::uint32_t quadrant = u >> 30;
    const auto residual = static_cast<std::int32_t>(h32 - (u & 0xC0000000u));
    const float theta = __fmul_rn(static_cast<float>(residual), kTurnUnitRadians);
    const float s = ptx::sin_approx(theta);
    const float c = ptx::cos_approx(theta);
    switch (quadrant) {
        case 1: return {c, -s};
        case 2: return {-s, -c};
        case 3: return {-c, s};
        default: return {s, c};
    }
}

// The pair (x, y) turned by r, each product rounded on its own.
__device__ __forceinline__ float2 rotate_pair(float x, float y, rotation r) {
    return make_float2(__fsub_rn(__fmul_rn(x, r.cos), __fmul_rn(y, r.sin)),
                       __fadd_rn(__fmul_rn(y, r.cos), __fmul_rn(x, r.sin)));
}

// Channels j and j + head_dim / 2 of a stored key as the dot product uses
// them, from their stored values x and y (widened to float): times the
// key-norm weight (when given), rotated by pair j's turns at `position`,
// rounded to T. Returned widened to float.
template <class T>
__device__ __forceinline__ float2 prepare_key_pair(float x, float y, const float* k_norm_weight, std::int32_t j,
                                                   std::int32_t half, std::int64_t turns, std::int64_t position) {
    if (k_norm_weight != nullptr) {
        x = __fmul_rn(x, k_norm_weight[j]);
        y = __fmul_rn(y, k_norm_weight[j + half]);
    }
    const float2 r = rotate_pair(x, y, key_rotation(turns, position));
    return make_float2(to_float(from_float<T>(r.x)), to_float(from_float<T>(r.y)));
}

// The same, reading the pair from the stored key.
template <class T>
__device__ __forceinline__ float2 prepare_key_pair(const T* key, const float* k_norm_weight, std::int32_t j,
                                                   std::int32_t half, std::int64_t turns, std::int64_t position) {
    return prepare_key_pair<T>(to_float(key[j]), to_float(key[j + half]), k_norm_weight, j, half, turns, position);
}

// ---- Softmax ------------------------------------------------------------

// e^x as the kernels compute it: 2^(x log2 e) by the fast base-2 exponential.
__device__ __forceinline__ float fast_exp(float x) { return ptx::ex2_approx(__fmul_rn(x, kLog2e)); }

// Running maximum m of the scaled logits and running sum l of e^(z - m).
struct online_softmax {
    float m = -INFINITY;
    float l = 0.0f;

    // The factor by which sums and outputs built under the old maximum must
    // be scaled once the maximum becomes m_new (1 while nothing was seen).
    __device__ __forceinline__ float rescale(float m_new) const {
        return m_new == -INFINITY ? 1.0f : fast_exp(m - m_new);
    }

    // Adds logit z; returns {alpha, p}: the running output becomes
    // alpha * out + p * v.
    __device__ __forceinline__ float2 add(float z) {
        const float m_new = z > m ? z : m;
        const float alpha = rescale(m_new);
        // A -inf logit weighs nothing, even while m_new is -inf too (where
        // z - m_new would be NaN).
        const float p = z == -INFINITY ? 0.0f : fast_exp(z - m_new);
        l = __fmaf_rn(l, alpha, p);
        m = m_new;
        return make_float2(alpha, p);
    }

    // The factor that brings this part's sum and output under a combined
    // maximum m_all; 0 for a part that saw no logit.
    __device__ __forceinline__ float weight_under(float m_all) const {
        return m == -INFINITY ? 0.0f : fast_exp(m - m_all);
    }
};

// The log-sum-exp m + ln l, at full float precision (ln 0 = -infinity).
__device__ __forceinline__ float log_sum_exp(float m, float l) { return m + logf(l); }

// ---- Attention mass -----------------------------------------------------

// (1 - d)^n by the fast base-2 functions; exactly 1 for n = 0.
__device__ __forceinline__ float decay_power(float d, std::int32_t n) {
    if (n == 0) return 1.0f;
    return ptx::ex2_approx(__fmul_rn(static_cast<float>(n), ptx::lg2_approx(__fsub_rn(1.0f, d))));
}

// A row's base: mass_base when above 0, else the number of slots it sees.
__device__ __forceinline__ float mass_row_base(float mass_base, std::int32_t pos, std::int32_t first) {
    return mass_base > 0.0f ? mass_base : static_cast<float>(pos - first + 1);
}

// Row i of q_count rows of one call weighs d (1 - d)^(q_count - 1 - i) base:
// the factor by which older mass decays per later forwarded token.
__device__ __forceinline__ float mass_row_weight(float d, std::int32_t rows_after, float base) {
    return __fmul_rn(__fmul_rn(d, decay_power(d, rows_after)), base);
}

// The sequence's first row of `mass`, or -1 when its view-page range breaks
// the seq_mass condition: a kernel then adds no mass for it rather than
// writing into another sequence's rows or outside the tensor.
template <int PAGE, class T>
__device__ __forceinline__ std::int32_t mass_first_page(const PagedAttnParams<T>& p, std::int32_t seq) {
    const std::int32_t first = p.cu_view_pages[seq];
    const std::int32_t end = p.cu_view_pages[seq + 1];
    return seq_mass(first, end, PAGE, p.seqlens_k[seq], p.total_view_pages) ? first : -1;
}

// Flat index of (view slot t, query head h) in `mass` for a sequence whose
// rows start at view page `first_page`.
template <int PAGE>
__device__ __forceinline__ std::int64_t mass_index(std::int32_t first_page, std::int32_t t, std::int32_t n_q_heads,
                                                   std::int32_t h) {
    return (static_cast<std::int64_t>(first_page) * PAGE + t) * n_q_heads + h;
}

}  // namespace vantorel::attn
