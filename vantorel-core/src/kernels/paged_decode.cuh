#pragma once
// Decode attention on tensor cores. One block serves one (sequence, KV head):
// the group's query heads are the rows of one 16-row tile, so every key and
// value is read once for all of them. Page by page the block stages the
// values (asynchronously) and the keys (weighted and rotated to their view
// slots as they are read), scores the page with the tensor cores, runs the
// online softmax per tile row and adds probabilities times values into the
// output it holds in registers.
//
// The single pass walks all of a sequence's visible pages; the split kernel
// walks one chunk of them and leaves unnormalised partials that the combine
// kernel merges by their log-sum-exp; the mass kernel then adds attention
// mass under the merged log-sum-exp. Included by the sources that compile
// the instances, one per head dimension.
#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "device/memory.cuh"
#include "device/ptx.cuh"
#include "kernels/attn_common.cuh"
#include "kernels/attn_conventions.cuh"
#include "kernels/element_access.cuh"
#include "kernels/paged_decode_launch.h"
#include "kernels/warp_tiles.cuh"

#include <cstdint>
#include <type_traits>

namespace vantorel {
namespace {

template <bool IS_BF16>
using decode_element = std::conditional_t<IS_BF16, __nv_bfloat16, __half>;

// Eight elements of one 16-byte chunk, widened to float.
struct chunk_values {
    float v[attn::kChunkElements];
};

__device__ __forceinline__ std::uint16_t element_bits(__half x) { return __half_as_ushort(x); }
__device__ __forceinline__ std::uint16_t element_bits(__nv_bfloat16 x) { return __bfloat16_as_ushort(x); }
template <class T>
__device__ __forceinline__ T element_of_bits(std::uint16_t bits) {
    if constexpr (std::is_same_v<T, __half>)
        return __ushort_as_half(bits);
    else
        return __ushort_as_bfloat16(bits);
}

// One 16-byte load.
template <class T>
__device__ __forceinline__ chunk_values load_chunk(const T* src) {
    const uint4 raw = device::load_global(reinterpret_cast<const uint4*>(src));
    const unsigned words[4] = {raw.x, raw.y, raw.z, raw.w};
    chunk_values c;
    for (int i = 0; i < 4; ++i) {
        c.v[2 * i] = to_float(element_of_bits<T>(static_cast<std::uint16_t>(words[i] & 0xffffu)));
        c.v[2 * i + 1] = to_float(element_of_bits<T>(static_cast<std::uint16_t>(words[i] >> 16)));
    }
    return c;
}

// Rounded to T, one 16-byte store.
template <class T>
__device__ __forceinline__ void store_chunk(T* dst, const chunk_values& c) {
    unsigned words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = static_cast<unsigned>(element_bits(from_float<T>(c.v[2 * i]))) |
                   static_cast<unsigned>(element_bits(from_float<T>(c.v[2 * i + 1]))) << 16;
    device::store_shared(reinterpret_cast<uint4*>(dst), make_uint4(words[0], words[1], words[2], words[3]));
}

__device__ __forceinline__ void zero_chunk(void* dst) {
    device::store_shared(reinterpret_cast<uint4*>(dst), make_uint4(0, 0, 0, 0));
}

// The block's tiles in dynamic shared memory, in this order. The rows of
// the 16-bit tiles are swizzled, so ldmatrix reads no bank twice.
template <class T, int PAGE, int D>
struct decode_tiles {
    attn::swizzled_tile<T, D> q;  // [16][D]: the group's query heads; rows past the group are zero
    attn::swizzled_tile<T, D> k;  // [PAGE][D]: the page's prepared keys; zero rows where not visible
    attn::swizzled_tile<T, D> v;  // [PAGE][D]: the page's values; zero rows where not visible
    attn::swizzled_tile<T, PAGE> p;  // [16][PAGE]: softmax numerators
    float* s;          // [16][PAGE]: raw scores q . k, through score()
    float* row_max;    // [16] each, one per tile row: the online softmax's state
    float* row_sum;
    float* row_scale;  // the page's rescale of the output
    float* row_lse;

    static constexpr std::size_t q_bytes = 2 * 16 * D;
    static constexpr std::size_t kv_bytes = 2 * PAGE * D;
    static constexpr std::size_t p_bytes = 2 * 16 * PAGE;
    static constexpr std::size_t s_bytes = 4 * 16 * PAGE;
    static constexpr std::size_t row_bytes = 4 * 16;
    static_assert(q_bytes + 2 * kv_bytes + p_bytes + s_bytes + 4 * row_bytes ==
                  attn::decode_dynamic_shared_bytes<PAGE, D>);

    // Score (row, col) sits at column col ^ row of its row: the softmax's
    // threads, one per row, read a column at a time, which row-major rows of
    // PAGE floats would put on two banks (or one).
    static_assert(PAGE >= 16 && (PAGE & (PAGE - 1)) == 0, "a row's columns take every 4-bit row index");
    __device__ float* score(int row, int col) const { return s + row * PAGE + (col ^ row); }

    __device__ static decode_tiles bind() {
        constexpr std::size_t k_at = q_bytes, v_at = k_at + kv_bytes, p_at = v_at + kv_bytes, s_at = p_at + p_bytes,
                              rows_at = s_at + s_bytes;
        return {{device::dynamic_shared<T>(0, 16 * D)},
                {device::dynamic_shared<T>(k_at, PAGE * D)},
                {device::dynamic_shared<T>(v_at, PAGE * D)},
                {device::dynamic_shared<T>(p_at, 16 * PAGE)},
                device::dynamic_shared<float>(s_at, 16 * PAGE),
                device::dynamic_shared<float>(rows_at, 16),
                device::dynamic_shared<float>(rows_at + row_bytes, 16),
                device::dynamic_shared<float>(rows_at + 2 * row_bytes, 16),
                device::dynamic_shared<float>(rows_at + 3 * row_bytes, 16)};
    }
};

// The slots of one page that the query sees: lo <= i < hi.
struct page_slots {
    std::int32_t start;  // view slot of the page's slot 0
    std::int32_t lo;
    std::int32_t hi;

    __device__ bool visible(int i) const { return lo <= i && i < hi; }
};

// The group's output rows, held by the warps that own its columns (four
// warps of 16 columns at head dimension 64, else eight warps of D / 8).
template <class T, int PAGE, int D, bool IS_BF16>
struct decode_output {
    static constexpr int warps = D == 64 ? 4 : 8;
    static constexpr int tiles_per_warp = D / warps / 8;  // 8-column accumulator tiles
    static_assert(tiles_per_warp % 2 == 0, "values are read for two column tiles at a time");
    attn::mma_acc o[tiles_per_warp] = {};

    __device__ static bool owned() { return attn::warp_index() < warps; }
    __device__ static int column(int n) { return (attn::warp_index() * tiles_per_warp + n) * 8; }

    // O = O * row_scale + P . V: the product from zero, then the rescale and
    // the sum each rounded on its own.
    __device__ void add_page(const decode_tiles<T, PAGE, D>& t) {
        if (!owned()) return;
        attn::frag_a p[PAGE / 16];
        for (int k = 0; k < PAGE / 16; ++k) p[k] = attn::load_a(t.p, k);
        const float scale_lo = t.row_scale[attn::acc_row(0)];
        const float scale_hi = t.row_scale[attn::acc_row(2)];
        for (int n = 0; n < tiles_per_warp; n += 2) {
            attn::mma_acc pv[2] = {};
            for (int k = 0; k < PAGE / 16; ++k) {
                const attn::frag_b_pair v = attn::load_b_from_rows(t.v, 16 * k, column(n) / 16);
                attn::mma<IS_BF16>(pv[0], p[k], v.f[0]);
                attn::mma<IS_BF16>(pv[1], p[k], v.f[1]);
            }
            for (int half = 0; half < 2; ++half)
                for (int e = 0; e < 4; ++e) {
                    float& o_e = o[n + half].v[e];
                    o_e = __fadd_rn(__fmul_rn(o_e, e < 2 ? scale_lo : scale_hi), pv[half].v[e]);
                }
        }
    }

    // rows: the group's first row of `out`; a row that saw no key is zero.
    __device__ void store_normalised(T* rows, std::int32_t group, const float* row_sum) const {
        if (!owned()) return;
        for (int n = 0; n < tiles_per_warp; ++n)
            for (int e = 0; e < 4; ++e) {
                const int r = attn::acc_row(e);
                if (r >= group) continue;
                const float l = row_sum[r];
                const float v = l == 0.0f ? 0.0f : __fmul_rn(o[n].v[e], ptx::rcp_rn(l));
                device::store_global(rows + r * D + column(n) + attn::acc_col(e), from_float<T>(v));
            }
    }

    // rows: the split's first row of the partial outputs, unnormalised floats.
    __device__ void store_partial(float* rows, std::int32_t group) const {
        if (!owned()) return;
        for (int n = 0; n < tiles_per_warp; ++n)
            for (int e = 0; e < 4; ++e) {
                const int r = attn::acc_row(e);
                if (r < group) device::store_global(rows + r * D + column(n) + attn::acc_col(e), o[n].v[e]);
            }
    }
};

// Adds the attention mass of one (sequence, KV head) for its visible slots
// under the rows' log-sum-exp lse[r]; `logits` holds its scaled logits at
// [slot][group row]. Threads deal the slots out by `stride`.
template <class T>
__device__ void add_decode_mass(const attn::PagedAttnParams<T>& p, std::int32_t seq, std::int32_t kv_head,
                                std::int32_t page_size, const float* logits, const float* lse, int thread,
                                int stride) {
    const std::int32_t ctx = p.seqlens_k[seq];
    const std::int32_t first_page = p.cu_view_pages[seq];
    // A view-page range that breaks the seq_mass condition would reach
    // another sequence's rows or leave the tensor: no mass for it instead.
    if (!attn::seq_mass(first_page, p.cu_view_pages[seq + 1], page_size, ctx, p.total_view_pages)) return;
    const std::int32_t first = attn::first_visible_slot(ctx - 1, p.sliding_window);
    const float w = attn::mass_row_weight(p.attention_mass_decay[seq], 0,
                                          attn::mass_row_base(p.mass_base, ctx - 1, first));
    for (std::int32_t t = first + thread; t < ctx; t += stride)
        for (std::int32_t r = 0; r < p.group; ++r) {
            const std::int64_t at = (static_cast<std::int64_t>(first_page) * page_size + t) * p.n_q_heads +
                                    kv_head * p.group + r;
            const float z = device::load_global(logits + static_cast<std::int64_t>(t) * p.group + r);
            const float pi = attn::fast_exp(__fsub_rn(z, lse[r]));
            device::store_global(p.mass + at, __fmaf_rn(w, pi, device::load_global(p.mass + at)));
        }
}

// One block's walk over pages of its (sequence, KV head).
template <class T, int PAGE, int D, bool IS_BF16>
struct decode_block {
    const attn::PagedAttnParams<T>& p;
    std::int32_t seq;
    std::int32_t kv_head;
    std::int32_t ctx;
    std::int32_t first;  // the first slot the query sees
    attn::rotary_layout layout;
    decode_tiles<T, PAGE, D> t;
    float* logits;  // this pair's [slot][group row] scratch, or null

    __device__ decode_block(const attn::PagedAttnParams<T>& params, std::int32_t pair, float* logit_scratch,
                            std::int64_t seq_stride, std::int64_t head_stride)
        : p(params),
          seq(pair / params.n_kv_heads),
          kv_head(pair % params.n_kv_heads),
          ctx(params.seqlens_k[seq]),
          first(attn::first_visible_slot(ctx - 1, params.sliding_window)),
          layout(attn::load_rotary_layout(params.rope_layout, seq)),
          t(decode_tiles<T, PAGE, D>::bind()),
          logits(logit_scratch == nullptr ? nullptr : logit_scratch + seq * seq_stride + kv_head * head_stride) {}

    __device__ std::int32_t first_page() const { return first / PAGE; }
    __device__ std::int32_t end_page() const { return (ctx + PAGE - 1) / PAGE; }

    // The query tile and the softmax state, before the first page.
    __device__ void begin() {
        const T* q = p.q + (static_cast<std::int64_t>(seq) * p.n_q_heads + kv_head * p.group) * D;
        for (int i = static_cast<int>(threadIdx.x); i < 16 * D; i += kDecodeThreads)
            device::store_shared(&t.q.at(i / D, i % D),
                                 i / D < p.group ? device::load_global(q + i) : from_float<T>(0.0f));
        if (threadIdx.x < 16) {
            t.row_max[threadIdx.x] = -INFINITY;
            t.row_sum[threadIdx.x] = 0.0f;
        }
        __syncthreads();
    }

    __device__ void visit(std::int32_t page, decode_output<T, PAGE, D, IS_BF16>& out) {
        const std::int32_t start = page * PAGE;
        const page_slots slots{start, first > start ? first - start : 0, ctx - start < PAGE ? ctx - start : PAGE};
        const std::int32_t line = p.page_tables[static_cast<std::int64_t>(seq) * p.max_pages + page];
        const std::int64_t base = static_cast<std::int64_t>(line) * p.page_stride + kv_head * p.head_stride;
        stage_values(slots, base);
        stage_keys(slots, base);
        ptx::cp_async_wait_all();
        __syncthreads();
        score_page();
        __syncthreads();
        softmax_page(slots);
        __syncthreads();
        out.add_page(t);
        __syncthreads();
    }

    // Values by asynchronous 16-byte copies; a slot the query does not see is
    // zero-filled rather than read, so nothing stale or non-finite reaches
    // the product.
    __device__ void stage_values(const page_slots& slots, std::int64_t base) {
        constexpr int chunks = D / attn::kChunkElements;
        for (int c = static_cast<int>(threadIdx.x); c < PAGE * chunks; c += kDecodeThreads) {
            const int i = c / chunks, chunk = c % chunks;
            const T* src = p.v_pool + base + i * p.token_stride + chunk * attn::kChunkElements;
            attn::copy_chunk_async(t.v, i, chunk, src, slots.visible(i) ? 16 : 0);
        }
        ptx::cp_async_commit_group();
    }

    // A thread takes eight channels of the key's first half with their
    // rotation partners in the second half.
    __device__ void stage_keys(const page_slots& slots, std::int64_t base) {
        constexpr int half = D / 2, chunks = half / attn::kChunkElements;
        for (int c = static_cast<int>(threadIdx.x); c < PAGE * chunks; c += kDecodeThreads) {
            const int i = c / chunks, j = c % chunks * attn::kChunkElements;
            T* x_row = t.k.chunk(i, c % chunks);
            T* y_row = t.k.chunk(i, c % chunks + chunks);
            if (!slots.visible(i)) {
                zero_chunk(x_row);
                zero_chunk(y_row);
                continue;
            }
            const T* key = p.k_pool + base + i * p.token_stride;
            chunk_values x = load_chunk(key + j);
            chunk_values y = load_chunk(key + j + half);
            const std::int64_t position = layout.position(slots.start + i);
            for (int e = 0; e < 8; ++e) {
                const float2 r = attn::prepare_key_pair<T>(x.v[e], y.v[e], p.k_norm_weight, j + e, half,
                                                           p.rope_turns[j + e], position);
                x.v[e] = r.x;
                y.v[e] = r.y;
            }
            store_chunk(x_row, x);
            store_chunk(y_row, y);
        }
    }

    // s = q k^T: warp w scores keys 8w .. 8w + 7 of the page.
    __device__ void score_page() {
        const int warp = attn::warp_index();
        if (warp >= PAGE / 8) return;
        attn::mma_acc acc{};
        for (int k32 = 0; k32 < D / 32; ++k32) {
            const attn::frag_b_pair k = attn::load_b_from_columns(t.k, 8 * warp, k32);
            attn::mma<IS_BF16>(acc, attn::load_a(t.q, 2 * k32), k.f[0]);
            attn::mma<IS_BF16>(acc, attn::load_a(t.q, 2 * k32 + 1), k.f[1]);
        }
        for (int e = 0; e < 4; ++e)
            device::store_shared(t.score(attn::acc_row(e), 8 * warp + attn::acc_col(e)), acc.v[e]);
    }

    // Thread r of warp 0 runs tile row r's online softmax over the page's
    // slots in order. Every visited page has a visible slot, so the new
    // maximum is finite (and the first page's rescale is 0).
    __device__ void softmax_page(const page_slots& slots) {
        if (threadIdx.x >= 16) return;
        const int r = static_cast<int>(threadIdx.x);
        float m_page = -INFINITY;
        for (int i = slots.lo; i < slots.hi; ++i)
            m_page = fmaxf(m_page, __fmul_rn(p.scale, device::load_shared(t.score(r, i))));
        const float m_old = t.row_max[r];
        const float m_new = fmaxf(m_old, m_page);
        const float alpha = attn::fast_exp(__fsub_rn(m_old, m_new));
        float* logit_row = logits != nullptr && r < p.group ? logits + r : nullptr;
        float sum = t.row_sum[r];
        for (int i = 0; i < PAGE; ++i) {
            float e = 0.0f;
            if (slots.visible(i)) {
                const float z = __fmul_rn(p.scale, device::load_shared(t.score(r, i)));
                e = attn::fast_exp(__fsub_rn(z, m_new));
                if (logit_row != nullptr)
                    device::store_global(logit_row + static_cast<std::int64_t>(slots.start + i) * p.group, z);
            }
            device::store_shared(&t.p.at(r, i), from_float<T>(e));
            sum = i == 0 ? __fmaf_rn(alpha, sum, e) : __fadd_rn(sum, e);
        }
        t.row_sum[r] = sum;
        t.row_scale[r] = alpha;
        t.row_max[r] = m_new;
    }
};

template <class T, int PAGE, int D, bool IS_BF16, int WARPS>
__global__ void __launch_bounds__(WARPS * 32)
    attn_decode_tc_kernel(attn::PagedAttnParams<T> p, float* logit_scratch, std::int64_t scratch_seq_stride,
                          std::int64_t scratch_head_stride) {
    static_assert(WARPS * 32 == kDecodeThreads);
    decode_block<T, PAGE, D, IS_BF16> block(p, static_cast<std::int32_t>(blockIdx.x), logit_scratch,
                                            scratch_seq_stride, scratch_head_stride);
    decode_output<T, PAGE, D, IS_BF16> out;
    block.begin();
    for (std::int32_t page = block.first_page(); page < block.end_page(); ++page) block.visit(page, out);

    const std::int64_t row0 = static_cast<std::int64_t>(block.seq) * p.n_q_heads + block.kv_head * p.group;
    out.store_normalised(p.out + row0 * D, p.group, block.t.row_sum);
    const int r = static_cast<int>(threadIdx.x);
    if (r < p.group) {
        const float lse = attn::log_sum_exp(block.t.row_max[r], block.t.row_sum[r]);
        block.t.row_lse[r] = lse;
        if (p.lse_capture != nullptr) p.lse_capture[row0 + r] = lse;
    }
    if (p.mass == nullptr) return;
    __syncthreads();
    add_decode_mass(p, block.seq, block.kv_head, PAGE, block.logits, block.t.row_lse, r, kDecodeThreads);
}

// Block b: split b mod splits of pair b / splits, over pages first / PAGE +
// split * chunk onwards, chunk of them.
template <class T, int PAGE, int D, bool IS_BF16, int WARPS>
__global__ void __launch_bounds__(WARPS * 32)
    paged_decode_split_kernel(attn::PagedAttnParams<T> p, float* logit_scratch, std::int64_t scratch_seq_stride,
                              std::int64_t scratch_head_stride, float* o_part, float* m_part, float* l_part,
                              std::int32_t splits, std::int32_t chunk) {
    static_assert(WARPS * 32 == kDecodeThreads);
    const auto split = static_cast<std::int32_t>(blockIdx.x % static_cast<unsigned>(splits));
    const auto pair = static_cast<std::int32_t>(blockIdx.x / static_cast<unsigned>(splits));
    decode_block<T, PAGE, D, IS_BF16> block(p, pair, logit_scratch, scratch_seq_stride, scratch_head_stride);
    decode_output<T, PAGE, D, IS_BF16> out;
    block.begin();
    const std::int64_t begin = block.first_page() + static_cast<std::int64_t>(split) * chunk;
    const std::int64_t end = begin + chunk < block.end_page() ? begin + chunk : block.end_page();
    for (std::int64_t page = begin; page < end; ++page) block.visit(static_cast<std::int32_t>(page), out);

    // A split that found no page still writes -inf, 0 and zeros: the combine
    // step reads every split's partials.
    const std::int64_t row0 = (static_cast<std::int64_t>(pair) * splits + split) * p.group;
    const int r = static_cast<int>(threadIdx.x);
    if (r < p.group) {
        m_part[row0 + r] = block.t.row_max[r];
        l_part[row0 + r] = block.t.row_sum[r];
    }
    out.store_partial(o_part + row0 * D, p.group);
}

// The 128 threads' values reduced by halving, in a fixed order.
template <class Op>
__device__ float reduce_block_128(float* space, float v, Op op) {
    const unsigned i = threadIdx.x;
    space[i] = v;
    __syncthreads();
    for (unsigned half = 64; half >= 1; half /= 2) {
        if (i < half) space[i] = op(space[i], space[i + half]);
        __syncthreads();
    }
    const float all = space[0];
    __syncthreads();
    return all;
}

// Block b: query head q = b mod n_q_heads of sequence b / n_q_heads, the
// partials of its KV head's group row merged by their log-sum-exp.
template <class T>
__global__ void __launch_bounds__(kDecodeMergeThreads)
    paged_decode_combine_kernel(attn::PagedAttnParams<T> p, float* lse_buffer, const float* __restrict__ o_part,
                                const float* __restrict__ m_part, const float* __restrict__ l_part,
                                std::int32_t splits) {
    float* reduce = device::dynamic_shared<float>(0, kDecodeMergeThreads);
    float* weights = device::dynamic_shared<float>(kDecodeMergeThreads * sizeof(float), splits);
    const auto s = static_cast<std::int32_t>(blockIdx.x / static_cast<unsigned>(p.n_q_heads));
    const auto q = static_cast<std::int32_t>(blockIdx.x % static_cast<unsigned>(p.n_q_heads));
    const std::int64_t pair = static_cast<std::int64_t>(s) * p.n_kv_heads + q / p.group;
    const auto row = [&](std::int32_t i) { return (pair * splits + i) * p.group + q % p.group; };
    const auto thread = static_cast<std::int32_t>(threadIdx.x);

    float m = -INFINITY;
    for (std::int32_t i = thread; i < splits; i += kDecodeMergeThreads) m = fmaxf(m, __ldg(m_part + row(i)));
    const float m_all = reduce_block_128(reduce, m, [](float a, float b) { return fmaxf(a, b); });

    float l = 0.0f;
    for (std::int32_t i = thread; i < splits; i += kDecodeMergeThreads) {
        const float mi = __ldg(m_part + row(i));
        const float w = mi == -INFINITY || isnan(mi) ? 0.0f : attn::fast_exp(__fsub_rn(mi, m_all));
        weights[i] = w;
        l = __fmaf_rn(w, __ldg(l_part + row(i)), l);
    }
    const float l_all = reduce_block_128(reduce, l, [](float a, float b) { return __fadd_rn(a, b); });

    const bool valid = l_all != 0.0f && isfinite(m_all);
    const float inv = valid ? ptx::rcp_rn(l_all) : 0.0f;
    T* out = p.out + (static_cast<std::int64_t>(s) * p.n_q_heads + q) * p.head_dim;
    for (std::int32_t d = thread; d < p.head_dim; d += kDecodeMergeThreads) {
        float acc = 0.0f;
        if (valid)
            for (std::int32_t i = 0; i < splits; ++i)
                acc = __fmaf_rn(__ldg(o_part + row(i) * p.head_dim + d), weights[i], acc);
        device::store_global(out + d, from_float<T>(__fmul_rn(inv, acc)));
    }
    if (thread == 0)
        lse_buffer[static_cast<std::int64_t>(s) * p.n_q_heads + q] =
            valid ? attn::log_sum_exp(m_all, l_all) : -INFINITY;
}

// Block b: the mass of (sequence b / n_kv_heads, KV head b mod n_kv_heads)
// under the merged log-sum-exp.
template <class T>
__global__ void __launch_bounds__(kDecodeMergeThreads)
    paged_decode_mass_kernel(attn::PagedAttnParams<T> p, std::int32_t page_size,
                             const float* __restrict__ logit_scratch, std::int64_t scratch_seq_stride,
                             std::int64_t scratch_head_stride, const float* __restrict__ lse_buffer) {
    if (p.mass == nullptr) return;
    const auto pair = static_cast<std::int32_t>(blockIdx.x);
    const std::int32_t seq = pair / p.n_kv_heads, kv_head = pair % p.n_kv_heads;
    add_decode_mass(p, seq, kv_head, page_size,
                    logit_scratch + seq * scratch_seq_stride + kv_head * scratch_head_stride,
                    lse_buffer + static_cast<std::int64_t>(pair) * p.group, static_cast<int>(threadIdx.x),
                    static_cast<int>(kDecodeMergeThreads));
}

template <class Kernel>
void allow_decode_shared_memory(Kernel kernel, std::size_t bytes) {
    if (attn::needs_shared_opt_in(bytes, attn::kDecodeStaticSharedBytes)) attn::allow_shared_memory(kernel, bytes);
}

}  // namespace

template <bool IS_BF16, int P, int D>
void launch_decode_single(const attn::PagedAttnParams<void>& p, const decode_scratch& scratch, unsigned blocks,
                          device::stream on) {
    using T = decode_element<IS_BF16>;
    constexpr auto kernel = attn_decode_tc_kernel<T, P, D, IS_BF16, 8>;
    constexpr std::size_t bytes = attn::decode_dynamic_shared_bytes<P, D>;
    allow_decode_shared_memory(kernel, bytes);
    static constexpr auto name = device::instance_name("attn_decode_tc_kernel", element_name<T>, P, D, IS_BF16, 8);
    device::launch(kernel,
                   {.name = name.text, .grid = {blocks}, .block = {kDecodeThreads},
                    .shared_bytes = bytes, .on = on},
                   attn::retyped<T>(p), scratch.logits, scratch.seq_stride, scratch.head_stride);
}

template <bool IS_BF16, int P, int D>
void launch_decode_split(const attn::PagedAttnParams<void>& p, const decode_scratch& scratch,
                         const decode_partials& parts, unsigned blocks, device::stream on) {
    using T = decode_element<IS_BF16>;
    constexpr auto kernel = paged_decode_split_kernel<T, P, D, IS_BF16, 8>;
    constexpr std::size_t bytes = attn::decode_dynamic_shared_bytes<P, D>;
    allow_decode_shared_memory(kernel, bytes);
    static constexpr auto name =
        device::instance_name("paged_decode_split_kernel", element_name<T>, P, D, IS_BF16, 8);
    device::launch(kernel,
                   {.name = name.text, .grid = {blocks}, .block = {kDecodeThreads},
                    .shared_bytes = bytes, .on = on},
                   attn::retyped<T>(p), scratch.logits, scratch.seq_stride, scratch.head_stride, parts.o, parts.m,
                   parts.l, parts.splits, parts.chunk);
}

template <bool IS_BF16, int P, int D>
int decode_split_blocks_per_sm() {
    using T = decode_element<IS_BF16>;
    constexpr auto kernel = paged_decode_split_kernel<T, P, D, IS_BF16, 8>;
    constexpr std::size_t bytes = attn::decode_dynamic_shared_bytes<P, D>;
    allow_decode_shared_memory(kernel, bytes);
    int blocks = 0;
    const device::error e = device::occupancy_max_active_blocks(&blocks, kernel, kDecodeThreads, bytes);
    if (e != device::error::success) attn::raise_cuda_error(e);
    return blocks;
}

template <bool IS_BF16>
void launch_decode_combine(const attn::PagedAttnParams<void>& p, float* lse, const decode_partials& parts,
                           unsigned blocks, device::stream on) {
    using T = decode_element<IS_BF16>;
    static constexpr auto name = device::instance_name("paged_decode_combine_kernel", element_name<T>);
    device::launch(paged_decode_combine_kernel<T>,
                   {.name = name.text, .grid = {blocks}, .block = {kDecodeMergeThreads},
                    .shared_bytes = decode_combine_shared_bytes(parts.splits), .on = on},
                   attn::retyped<T>(p), lse, parts.o, parts.m, parts.l, parts.splits);
}

template <bool IS_BF16>
void launch_decode_mass(const attn::PagedAttnParams<void>& p, std::int32_t page_size, const decode_scratch& scratch,
                        const float* lse, unsigned blocks, device::stream on) {
    using T = decode_element<IS_BF16>;
    static constexpr auto name = device::instance_name("paged_decode_mass_kernel", element_name<T>);
    device::launch(paged_decode_mass_kernel<T>,
                   {.name = name.text, .grid = {blocks}, .block = {kDecodeMergeThreads},
                    .shared_bytes = 0, .on = on},
                   attn::retyped<T>(p), page_size, scratch.logits, scratch.seq_stride, scratch.head_stride, lse);
}

}  // namespace vantorel

// The instances of one head dimension, for both element types and page sizes.
#define VANTOREL_DECODE_INSTANCES_OF(IS_BF16, P, D)                                                              \
    template void launch_decode_single<IS_BF16, P, D>(const attn::PagedAttnParams<void>&, const decode_scratch&, \
                                                      unsigned, device::stream);                                 \
    template void launch_decode_split<IS_BF16, P, D>(const attn::PagedAttnParams<void>&, const decode_scratch&,  \
                                                     const decode_partials&, unsigned, device::stream);          \
    template int decode_split_blocks_per_sm<IS_BF16, P, D>();
#define VANTOREL_DECODE_INSTANCES(D)                  \
    namespace vantorel {                              \
    VANTOREL_DECODE_INSTANCES_OF(true, 16, D)         \
    VANTOREL_DECODE_INSTANCES_OF(true, 32, D)         \
    VANTOREL_DECODE_INSTANCES_OF(false, 16, D)        \
    VANTOREL_DECODE_INSTANCES_OF(false, 32, D)        \
    }
