#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/attn_common.h"
#include "kernels/attn_conventions.cuh"
#include "kernels/attn_scalar_launch.h"
#include "kernels/element_access.cuh"

namespace vantorel::attn {
namespace {

inline constexpr int kThreads = 128;

// The block's query row and output accumulator (float [head_dim] each), then
// one reduction slot per thread.
inline std::size_t scalar_shared_bytes(std::int32_t head_dim) { return 8 * std::size_t(head_dim) + 4 * kThreads; }

// q . k' for the stored key at element offset `key` of k_pool, prepared
// (weighted, rotated at `position`, rounded to T) pair by pair.
template <class T>
__device__ __forceinline__ float slot_score(const PagedAttnParams<T>& p, const float* q, std::int64_t key,
                                            std::int64_t position) {
    const std::int32_t half = p.head_dim / 2;
    float s = 0.0f;
    for (std::int32_t j = 0; j < half; ++j) {
        const float2 k = prepare_key_pair(p.k_pool + key, p.k_norm_weight, j, half, p.rope_turns[j], position);
        s = __fadd_rn(s, __fmaf_rn(q[j], k.x, __fmul_rn(q[j + half], k.y)));
    }
    return s;
}

struct max_op {
    __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};
struct sum_op {
    __device__ __forceinline__ float operator()(float a, float b) const { return __fadd_rn(a, b); }
};

// Halving tree over one value per thread; every thread gets the result, and
// `red` may be reused once this returns.
template <class Op>
__device__ __forceinline__ float block_reduce(float* red, float v, Op op) {
    const unsigned tid = threadIdx.x;
    red[tid] = v;
    __syncthreads();
    for (unsigned half = kThreads / 2; half > 0; half /= 2) {
        if (tid < half) red[tid] = op(red[tid], red[tid + half]);
        __syncthreads();
    }
    const float result = red[0];
    __syncthreads();
    return result;
}

// One block per (query row, query head). Each thread runs an online softmax
// over every 128th visible slot with its own output accumulator; the block
// then merges them under the block's maximum. All arithmetic is in float.
template <class T, int PAGE>
__global__ void __launch_bounds__(kThreads) attn_scalar_kernel(PagedAttnParams<T> p) {
    const std::int32_t row = static_cast<std::int32_t>(blockIdx.x) / p.n_q_heads;
    const std::int32_t h = static_cast<std::int32_t>(blockIdx.x) % p.n_q_heads;
    const std::int32_t g = h / p.group;
    const std::int32_t head_dim = p.head_dim;
    const std::int32_t tid = static_cast<std::int32_t>(threadIdx.x);
    float* q = device::dynamic_shared<float>(0, head_dim);
    float* merged = device::dynamic_shared<float>(4 * std::size_t(head_dim), head_dim);
    float* red = device::dynamic_shared<float>(8 * std::size_t(head_dim), kThreads);

    const query_row r = locate_query_row(p, row);
    const rotary_layout layout = load_rotary_layout(p.rope_layout, r.seq);
    const std::int64_t row_head = (static_cast<std::int64_t>(row) * p.n_q_heads + h) * head_dim;
    for (std::int32_t d = tid; d < head_dim; d += kThreads) q[d] = to_float(p.q[row_head + d]);
    __syncthreads();

    float acc[kMaxHeadDim];
    for (std::int32_t d = 0; d < head_dim; ++d) acc[d] = 0.0f;
    online_softmax softmax;
    for (std::int32_t t = r.first + tid; t <= r.pos; t += kThreads) {
        const std::int64_t at = view_slot_offset<PAGE>(p, r.seq, t, g);
        const float2 f = softmax.add(__fmul_rn(slot_score(p, q, at, layout.position(t)), p.scale));
        for (std::int32_t d = 0; d < head_dim; ++d)
            acc[d] = __fmaf_rn(f.x, acc[d], __fmul_rn(f.y, to_float(p.v_pool[at + d])));
    }

    // Merge under the block's maximum; a thread that saw no slot weighs 0.
    const float m = block_reduce(red, softmax.m, max_op{});
    const float weight = softmax.weight_under(m);
    for (std::int32_t d = tid; d < head_dim; d += kThreads) merged[d] = 0.0f;
    __syncthreads();
    if (weight != 0.0f)
        for (std::int32_t d = 0; d < head_dim; ++d) atomicAdd(&merged[d], __fmul_rn(weight, acc[d]));
    __syncthreads();
    const float l = block_reduce(red, __fmul_rn(softmax.l, weight), sum_op{});

    if (p.lse_capture != nullptr && tid == 0)
        p.lse_capture[static_cast<std::int64_t>(row) * p.n_q_heads + h] = log_sum_exp(m, l);
    const float inv = __frcp_rn(l);
    for (std::int32_t d = tid; d < head_dim; d += kThreads)
        p.out[row_head + d] = from_float<T>(__fmul_rn(merged[d], inv));

    // The mass pass recomputes each score rather than keeping it.
    if (p.mass == nullptr) return;
    const std::int32_t first_page = mass_first_page<PAGE>(p, r.seq);
    if (first_page < 0) return;
    const float w = mass_row_weight(p.attention_mass_decay[r.seq], r.q_start + r.q_count - 1 - row,
                                    mass_row_base(p.mass_base, r.pos, r.first));
    for (std::int32_t t = r.first + tid; t <= r.pos; t += kThreads) {
        const std::int64_t at = view_slot_offset<PAGE>(p, r.seq, t, g);
        const float z = __fmul_rn(slot_score(p, q, at, layout.position(t)), p.scale);
        const float pi = __fmul_rn(fast_exp(__fsub_rn(z, m)), inv);
        atomicAdd(&p.mass[mass_index<PAGE>(first_page, t, p.n_q_heads, h)], __fmul_rn(w, pi));
    }
}

}  // namespace

void launch_attn_scalar_kernel(element_type type, long page_size, unsigned blocks, device::stream stream,
                               const PagedAttnParams<void>& params) {
    with_element_type(type, [&]<class T>(std::type_identity<T>) {
        dispatch_page_size("attn_scalar", page_size, [&]<int P>(int_constant<P>) {
            // An empty grid is a launch error on a GPU, and there is nothing to compute.
            if (blocks == 0) return;
            static constexpr auto name = device::instance_name("attn_scalar_kernel", element_name<T>, P);
            device::launch(attn_scalar_kernel<T, P>,
                           {.name = name.text, .grid = {blocks}, .block = {kThreads},
                            .shared_bytes = scalar_shared_bytes(params.head_dim), .on = stream},
                           retyped<T>(params));
        });
    });
}

}  // namespace vantorel::attn
