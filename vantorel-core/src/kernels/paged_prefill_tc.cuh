#pragma once
// The tensor-core prefill kernel. One block computes, for one query head, the
// attention of a tile of up to 16 consecutive query rows of one sequence over
// the view keys they see, a block of BN = PAGE * PPB keys at a time with an
// online softmax, and optionally adds each row's attention mass per view key.
// Keys come rotated from view_keys, values straight from the value pool.
//
// Included by the instance sources, one per head dimension.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "device/memory.cuh"
#include "kernels/attn_common.cuh"
#include "kernels/attn_conventions.cuh"
#include "kernels/element_access.cuh"
#include "kernels/paged_prefill_launch.h"
#include "kernels/warp_tiles.cuh"

#include <cstdint>
#include <type_traits>

namespace vantorel::attn {

inline constexpr int kPrefillTileRows = 16;

// The block's tile: rows r0 .. r0 + rows - 1 of sequence seq, query head head.
struct prefill_tile {
    std::int32_t seq;
    std::int32_t head;
    std::int32_t kv_head;
    std::int32_t first_row;  // global row of tile row 0
    std::int32_t rows;       // R: tile rows that exist (1 to 16)
    std::int32_t rows_after_first;  // the sequence's rows after tile row 0
    std::int32_t len;        // the sequence's view slots
    std::int32_t pos0;       // view position of tile row 0
    std::int32_t first0;     // first slot tile row 0 sees
};

// Block b serves tile b / n_q_heads of the sequences' tiles in order, for head
// b mod n_q_heads; the grid is a bound, so false for a block past the last tile.
template <class T>
__device__ __forceinline__ bool find_prefill_tile(const PagedAttnParams<T>& p, prefill_tile& tile) {
    std::int64_t t = blockIdx.x / static_cast<unsigned>(p.n_q_heads);
    for (std::int32_t s = 0; s < p.num_seqs; ++s) {
        const std::int32_t q_start = p.cu_seqlens_q[s];
        const std::int32_t q_count = p.cu_seqlens_q[s + 1] - q_start;
        const std::int32_t tiles = (q_count + kPrefillTileRows - 1) / kPrefillTileRows;
        if (t >= tiles) {
            t -= tiles;
            continue;
        }
        const auto r0 = static_cast<std::int32_t>(t) * kPrefillTileRows;
        tile.seq = s;
        tile.head = static_cast<std::int32_t>(blockIdx.x % static_cast<unsigned>(p.n_q_heads));
        tile.kv_head = tile.head / p.group;
        tile.first_row = q_start + r0;
        tile.rows = q_count - r0 < kPrefillTileRows ? q_count - r0 : kPrefillTileRows;
        tile.rows_after_first = q_count - 1 - r0;
        tile.len = p.seqlens_k[s];
        tile.pos0 = tile.len - q_count + r0;
        tile.first0 = first_visible_slot(tile.pos0, p.sliding_window);
        return true;
    }
    return false;
}

// Per-row state of the tile in static shared memory. qpos is -1 for rows
// past the tile's end, so they see no key.
struct prefill_rows {
    float m[kPrefillTileRows];        // running maximum of the scaled scores
    float l[kPrefillTileRows];        // running sum of exponentials
    float lse[kPrefillTileRows];
    float rescale[kPrefillTileRows];  // factor of the last maximum's growth
    std::int32_t qpos[kPrefillTileRows];
    std::int32_t qfirst[kPrefillTileRows];
    float mass_weight[kPrefillTileRows];

    __device__ __forceinline__ bool sees(int i, std::int32_t key) const { return qfirst[i] <= key && key <= qpos[i]; }
};

// The dynamic shared memory of one instance: Q, K, V, P, S in this order.
template <int PAGE, int HEAD_DIM, int PPB>
struct prefill_layout {
    static constexpr int BN = PAGE * PPB;
    static constexpr int kScoreStride = BN + 1;  // padded rows of S
    static constexpr std::size_t q = 0;
    static constexpr std::size_t k = q + 2 * kPrefillTileRows * HEAD_DIM;
    static constexpr std::size_t v = k + 2 * BN * HEAD_DIM;
    static constexpr std::size_t p = v + 2 * BN * HEAD_DIM;
    static constexpr std::size_t s = p + 2 * kPrefillTileRows * BN;
    static constexpr std::size_t bytes = s + 4 * kPrefillTileRows * kScoreStride;
    static_assert(bytes == prefill_dynamic_shared_bytes<PAGE, HEAD_DIM>);
    static_assert(sizeof(prefill_rows) == kPrefillStaticSharedBytes);
};

// Moving key blocks into shared memory. Page j of block kb holds keys
// kb * BN + j * PAGE onwards; it is live when the tile sees into it and it
// starts inside the view. Live pages are copied up to the view's end and
// zero-filled after it; other pages are zero-filled whole, their table
// entries unread.
template <class T, int PAGE, int HEAD_DIM, int PPB, int THREADS>
struct prefill_key_blocks {
    static constexpr int BN = PAGE * PPB;
    static constexpr int kChunks = HEAD_DIM / kChunkElements;

    const PagedAttnParams<T>& p;
    const prefill_tile& tile;
    const T* view_keys;
    std::int32_t kb0, kb1;

    __device__ __forceinline__ std::int32_t start(std::int32_t kb, int j) const { return kb * BN + j * PAGE; }

    __device__ __forceinline__ bool live(std::int32_t kb, int j) const {
        const std::int32_t a = start(kb, j);
        return kb0 <= kb && kb <= kb1 && a < tile.len && a + PAGE > tile.first0;
    }

    // Slots of page j that are copied: 0 for a page that is not live.
    __device__ __forceinline__ int copied(std::int32_t kb, int j) const {
        if (!live(kb, j)) return 0;
        const std::int32_t rest = tile.len - start(kb, j);
        return rest < PAGE ? rest : PAGE;
    }

    __device__ __forceinline__ std::int64_t table_index(std::int32_t kb, int j) const {
        return static_cast<std::int64_t>(tile.seq) * p.max_pages + static_cast<std::int64_t>(kb) * PPB + j;
    }

    // The pool lines of block kb's live pages (the others are left alone).
    __device__ __forceinline__ void read_lines(std::int32_t kb, std::int32_t (&lines)[PPB]) const {
        for (int j = 0; j < PPB; ++j)
            if (live(kb, j)) lines[j] = p.page_tables[table_index(kb, j)];
    }

    // Queues page j's rows into rows j * PAGE .. of dst; row_of(token) is the
    // source row of a copied token.
    template <class Tile, class RowOf>
    __device__ __forceinline__ void queue_page(const Tile& dst, int j, int copied, const T* any, RowOf row_of) const {
        for (int c = static_cast<int>(threadIdx.x); c < PAGE * kChunks; c += THREADS) {
            const int token = c / kChunks;
            const int chunk = c % kChunks;
            const bool present = token < copied;
            const T* src = present ? row_of(token) + chunk * kChunkElements : any;
            copy_chunk_async(dst, j * PAGE + token, chunk, src, present ? 16 : 0);
        }
    }

    // Block kb's keys from view_keys, as one copy group.
    template <class Tile>
    __device__ __forceinline__ void queue_keys(const Tile& dst, std::int32_t kb) const {
        const std::int64_t token_stride = static_cast<std::int64_t>(p.n_kv_heads) * HEAD_DIM;
        for (int j = 0; j < PPB; ++j) {
            const int n = copied(kb, j);
            const T* page =
                n > 0 ? view_keys + table_index(kb, j) * PAGE * token_stride + tile.kv_head * HEAD_DIM : view_keys;
            queue_page(dst, j, n, view_keys, [&](int token) { return page + token * token_stride; });
        }
        ptx::cp_async_commit_group();
    }

    // Block kb's values from the pool lines read for it, as one copy group.
    template <class Tile>
    __device__ __forceinline__ void queue_values(const Tile& dst, std::int32_t kb,
                                                 const std::int32_t (&lines)[PPB]) const {
        for (int j = 0; j < PPB; ++j) {
            const int n = copied(kb, j);
            const T* page = n > 0 ? p.v_pool + lines[j] * p.page_stride + tile.kv_head * p.head_stride : p.v_pool;
            queue_page(dst, j, n, p.v_pool, [&](int token) { return page + token * p.token_stride; });
        }
        ptx::cp_async_commit_group();
    }
};

// Row statistics over the score tile: threads 0 to 63 take row thread / 4,
// each a quarter of its columns in order, and combine the quarters by
// butterfly shuffles; the quarter-0 thread holds the row's result.
template <int BN>
struct row_quarter {
    int row = static_cast<int>(threadIdx.x) / 4;
    int first_col = (static_cast<int>(threadIdx.x) % 4) * (BN / 4);
    bool owner = threadIdx.x % 4 == 0;

    static __device__ __forceinline__ bool active() { return threadIdx.x < 4 * kPrefillTileRows; }

    template <class Op>
    static __device__ __forceinline__ float combine(float x, Op op) {
        x = op(x, __shfl_xor_sync(0xffffffffu, x, 2));
        return op(x, __shfl_xor_sync(0xffffffffu, x, 1));
    }
};

// One block's shared tiles and the phases of its work on them. Each phase is
// a block-wide step between two barriers; the kernel below orders them.
template <class T, int PAGE, int HEAD_DIM, bool IS_BF16, int WARPS, int PPB>
struct prefill_block {
    static constexpr int THREADS = WARPS * 32;
    static constexpr int ROWS = kPrefillTileRows;
    static constexpr int BN = PAGE * PPB;
    static constexpr int OUT_CHUNKS = HEAD_DIM / 16 / WARPS;  // 16-column output chunks per warp
    using layout = prefill_layout<PAGE, HEAD_DIM, PPB>;
    // A thread's part of the output accumulator O: its warp's 16-column
    // chunks, two 8-column multiply tiles each.
    using accumulator = mma_acc[OUT_CHUNKS][2];

    const PagedAttnParams<T>& p;
    const prefill_tile& tile;
    prefill_rows& rows;
    swizzled_tile<T, HEAD_DIM> q{device::dynamic_shared<T>(layout::q, ROWS * HEAD_DIM)};
    swizzled_tile<T, HEAD_DIM> k{device::dynamic_shared<T>(layout::k, BN * HEAD_DIM)};
    swizzled_tile<T, HEAD_DIM> v{device::dynamic_shared<T>(layout::v, BN * HEAD_DIM)};
    swizzled_tile<T, BN> probs{device::dynamic_shared<T>(layout::p, ROWS * BN)};
    float* s = device::dynamic_shared<float>(layout::s, ROWS * layout::kScoreStride);

    __device__ __forceinline__ float& score(int i, int c) const { return s[i * layout::kScoreStride + c]; }
    __device__ __forceinline__ float read_score(int i, int c) const { return device::load_shared(&score(i, c)); }
    __device__ __forceinline__ void write_score(int i, int c, float v) const { device::store_shared(&score(i, c), v); }

    // The tile's query rows (zero past its end), P cleared, the row state.
    __device__ __forceinline__ void set_up(float decay) const {
        const int tid = static_cast<int>(threadIdx.x);
        for (int e = tid; e < ROWS * HEAD_DIM; e += THREADS) {
            const int i = e / HEAD_DIM, c = e % HEAD_DIM;
            const std::int64_t row = static_cast<std::int64_t>(tile.first_row + i) * p.n_q_heads + tile.head;
            device::store_shared(&q.at(i, c),
                                 i < tile.rows ? device::load_global(p.q + row * HEAD_DIM + c) : from_float<T>(0.0f));
        }
        for (int e = tid; e < ROWS * BN; e += THREADS)
            device::store_shared(&probs.at(e / BN, e % BN), from_float<T>(0.0f));
        if (tid < ROWS) {
            const int i = tid;
            const bool exists = i < tile.rows;
            const std::int32_t pos = tile.pos0 + i;
            const std::int32_t first = first_visible_slot(pos, p.sliding_window);
            rows.m[i] = -INFINITY;
            rows.l[i] = 0.0f;
            rows.rescale[i] = 1.0f;
            rows.qpos[i] = exists ? pos : -1;
            rows.qfirst[i] = first;
            // The row's weight but for the decay itself, which the sum takes.
            rows.mass_weight[i] = exists ? __fmul_rn(mass_row_base(p.mass_base, pos, first),
                                                     decay_power(decay, tile.rows_after_first - i))
                                         : 0.0f;
        }
    }

    // S[i][c] = Q row i . K row c over the head dimension, unscaled: the
    // block's 8-key column tiles dealt to the warps in turn, each a chain of
    // m16n8k16 over the head dimension in order.
    __device__ __forceinline__ void scores() const {
        for (int u = warp_index(); u < BN / 8; u += WARPS) {
            mma_acc acc{};
            for (int k32 = 0; k32 < HEAD_DIM / 32; ++k32) {
                const frag_b_pair b = load_b_from_columns(k, 8 * u, k32);
                mma<IS_BF16>(acc, load_a(q, 2 * k32), b.f[0]);
                mma<IS_BF16>(acc, load_a(q, 2 * k32 + 1), b.f[1]);
            }
            for (int e = 0; e < 4; ++e) write_score(acc_row(e), 8 * u + acc_col(e), acc.v[e]);
        }
    }

    // Each row's maximum grows to cover the visible scaled scores of the
    // block at key0; rescale is the factor for what was built under the old one.
    __device__ __forceinline__ void row_maxima(std::int32_t key0) const {
        if (!row_quarter<BN>::active()) return;
        const row_quarter<BN> rq;
        float m = -INFINITY;
        for (int c = rq.first_col; c < rq.first_col + BN / 4; ++c)
            if (rows.sees(rq.row, key0 + c)) m = fmaxf(m, __fmul_rn(p.scale, read_score(rq.row, c)));
        m = row_quarter<BN>::combine(m, [](float a, float b) { return fmaxf(a, b); });
        if (!rq.owner || rq.row >= tile.rows) return;
        const int i = rq.row;
        const float m_new = fmaxf(rows.m[i], m);
        rows.rescale[i] = online_softmax{rows.m[i], rows.l[i]}.rescale(m_new);
        rows.m[i] = m_new;
    }

    // The probabilities under the rows' maxima: in float in S, rounded to T in P.
    __device__ __forceinline__ void probabilities(std::int32_t key0) const {
        for (int e = static_cast<int>(threadIdx.x); e < ROWS * BN; e += THREADS) {
            const int i = e / BN, c = e % BN;
            const float pr =
                rows.sees(i, key0 + c) ? fast_exp(__fsub_rn(__fmul_rn(p.scale, read_score(i, c)), rows.m[i])) : 0.0f;
            write_score(i, c, pr);
            device::store_shared(&probs.at(i, c), from_float<T>(pr));
        }
    }

    // l = l * rescale + the block's float probabilities, summed in column order.
    __device__ __forceinline__ void row_sums() const {
        if (!row_quarter<BN>::active()) return;
        const row_quarter<BN> rq;
        float sum = 0.0f;
        for (int c = rq.first_col; c < rq.first_col + BN / 4; ++c) sum = __fadd_rn(sum, read_score(rq.row, c));
        sum = row_quarter<BN>::combine(sum, [](float a, float b) { return __fadd_rn(a, b); });
        if (rq.owner && rq.row < tile.rows) rows.l[rq.row] = __fmaf_rn(rows.l[rq.row], rows.rescale[rq.row], sum);
    }

    // O = O * rescale + P V, each warp over its own output chunks.
    __device__ __forceinline__ void accumulate(accumulator& o) const {
        frag_a pa[BN / 16];
        for (int k16 = 0; k16 < BN / 16; ++k16) pa[k16] = load_a(probs, k16);
        const float rescale[2] = {rows.rescale[acc_row(0)], rows.rescale[acc_row(2)]};
        for (int oc = 0; oc < OUT_CHUNKS; ++oc) {
            mma_acc fresh[2] = {};
            for (int k16 = 0; k16 < BN / 16; ++k16) {
                const frag_b_pair b = load_b_from_rows(v, 16 * k16, warp_index() + WARPS * oc);
                mma<IS_BF16>(fresh[0], pa[k16], b.f[0]);
                mma<IS_BF16>(fresh[1], pa[k16], b.f[1]);
            }
            for (int t = 0; t < 2; ++t)
                for (int e = 0; e < 4; ++e)
                    o[oc][t].v[e] = __fadd_rn(__fmul_rn(o[oc][t].v[e], rescale[e / 2]), fresh[t].v[e]);
        }
    }

    // out = O / l rounded to T for the rows that exist; a row that saw no key
    // (only when the caller breaks its guarantees) gives zeros. Then every
    // row's log-sum-exp, captured when asked for.
    __device__ __forceinline__ void finish(const accumulator& o) const {
        for (int half = 0; half < 2; ++half) {
            const int i = acc_row(2 * half);
            if (i >= tile.rows) continue;
            const float l = rows.l[i];
            const float inv = l > 0.0f ? ptx::rcp_rn(l) : 0.0f;
            T* const row = p.out + (static_cast<std::int64_t>(tile.first_row + i) * p.n_q_heads + tile.head) * HEAD_DIM;
            for (int oc = 0; oc < OUT_CHUNKS; ++oc)
                for (int t = 0; t < 2; ++t)
                    for (int e = 2 * half; e < 2 * half + 2; ++e)
                        device::store_global(row + 16 * (warp_index() + WARPS * oc) + 8 * t + acc_col(e),
                                             from_float<T>(__fmul_rn(o[oc][t].v[e], inv)));
        }
        const int i = static_cast<int>(threadIdx.x);
        if (i >= tile.rows) return;
        rows.lse[i] = log_sum_exp(rows.m[i], rows.l[i]);
        if (p.lse_capture != nullptr)
            p.lse_capture[static_cast<std::int64_t>(tile.first_row + i) * p.n_q_heads + tile.head] = rows.lse[i];
    }

    // S becomes each row's attention probability times its weight.
    __device__ __forceinline__ void weighted_probabilities(std::int32_t key0) const {
        for (int e = static_cast<int>(threadIdx.x); e < ROWS * BN; e += THREADS) {
            const int i = e / BN, c = e % BN;
            write_score(i, c,
                        rows.sees(i, key0 + c)
                            ? __fmul_rn(rows.mass_weight[i],
                                        fast_exp(__fsub_rn(__fmul_rn(p.scale, read_score(i, c)), rows.lse[i])))
                            : 0.0f);
        }
    }

    // Per key of the block at key0: decay times the sum over the rows, into
    // mass; a key no row sees adds nothing.
    __device__ __forceinline__ void add_mass(std::int32_t first_page, std::int32_t key0, float decay) const {
        const int c = static_cast<int>(threadIdx.x);
        if (c >= BN) return;
        float sum = 0.0f;
        for (int i = 0; i < tile.rows; ++i) sum = __fadd_rn(sum, read_score(i, c));
        if (sum > 0.0f)
            atomicAdd(p.mass + mass_index<PAGE>(first_page, key0 + c, p.n_q_heads, tile.head), __fmul_rn(decay, sum));
    }
};

template <class T, int PAGE, int HEAD_DIM, bool IS_BF16, int WARPS, int PPB, int MIN_BLOCKS>
__global__ void __launch_bounds__(WARPS * 32, MIN_BLOCKS)
    attn_prefill_tc_kernel(PagedAttnParams<T> p, const T* view_keys) {
    static_assert(WARPS == 4, "rows, key tiles and output chunks are dealt to four warps");
    using block = prefill_block<T, PAGE, HEAD_DIM, IS_BF16, WARPS, PPB>;
    constexpr int BN = block::BN;

    prefill_tile tile;
    if (!find_prefill_tile(p, tile)) return;
    VANTOREL_STATIC_SHARED(prefill_rows, rows);
    const block b{p, tile, rows};
    const float decay = p.mass != nullptr ? p.attention_mass_decay[tile.seq] : 0.0f;
    b.set_up(decay);

    // Key blocks kb0 .. kb1 cover the tile's visible keys. K and V have one
    // buffer each: block kb + 1's keys load during block kb's softmax and
    // output update, its values during its own scores and softmax.
    const std::int32_t kb0 = tile.first0 / BN;
    const std::int32_t kb1 = (tile.pos0 + tile.rows - 1) / BN;
    const prefill_key_blocks<T, PAGE, HEAD_DIM, PPB, block::THREADS> blocks{p, tile, view_keys, kb0, kb1};
    std::int32_t lines[PPB] = {};
    blocks.read_lines(kb0, lines);
    blocks.queue_keys(b.k, kb0);
    blocks.queue_values(b.v, kb0, lines);
    __syncthreads();

    typename block::accumulator o = {};
    for (std::int32_t kb = kb0; kb <= kb1; ++kb) {
        const std::int32_t key0 = kb * BN;
        if (kb < kb1) blocks.read_lines(kb + 1, lines);
        ptx::cp_async_wait_group<1>();  // all but the newest group: this block's keys
        __syncthreads();
        b.scores();
        __syncthreads();
        // Committed even when empty, so that the wait below leaves exactly
        // this block's values to complete.
        if (kb < kb1) blocks.queue_keys(b.k, kb + 1);
        else ptx::cp_async_commit_group();
        b.row_maxima(key0);
        __syncthreads();
        b.probabilities(key0);
        __syncthreads();
        b.row_sums();
        ptx::cp_async_wait_group<1>();  // this block's values
        __syncthreads();
        b.accumulate(o);
        __syncthreads();
        if (kb < kb1) blocks.queue_values(b.v, kb + 1, lines);
        else ptx::cp_async_commit_group();
    }
    b.finish(o);
    __syncthreads();
    if (p.mass == nullptr) return;

    // Attention mass: the scores again, block by block, each row's
    // probability times its weight summed per key.
    const std::int32_t first_page = mass_first_page<PAGE>(p, tile.seq);
    if (first_page < 0) return;
    blocks.queue_keys(b.k, kb0);
    for (std::int32_t kb = kb0; kb <= kb1; ++kb) {
        const std::int32_t key0 = kb * BN;
        ptx::cp_async_wait_all();
        __syncthreads();
        b.scores();
        __syncthreads();
        if (kb < kb1) blocks.queue_keys(b.k, kb + 1);
        else ptx::cp_async_commit_group();
        b.weighted_probabilities(key0);
        __syncthreads();
        b.add_mass(first_page, key0, decay);
        __syncthreads();
    }
}

// Launches the instance of (T, PAGE, HEAD_DIM) with its pages per block.
template <bool IS_BF16, int PAGE, int HEAD_DIM>
void launch_attn_prefill_tc(const PagedAttnParams<void>& p, const void* view_keys, unsigned blocks,
                            device::stream on) {
    using T = std::conditional_t<IS_BF16, __nv_bfloat16, __half>;
    constexpr int PPB = prefill_pages_per_block<PAGE, HEAD_DIM>;
    constexpr std::size_t bytes = prefill_dynamic_shared_bytes<PAGE, HEAD_DIM>;
    const auto kernel = attn_prefill_tc_kernel<T, PAGE, HEAD_DIM, IS_BF16, 4, PPB, 1>;
    if constexpr (needs_shared_opt_in(bytes, kPrefillStaticSharedBytes)) allow_shared_memory(kernel, bytes);
    static constexpr auto name =
        device::instance_name("attn_prefill_tc_kernel", element_name<T>, PAGE, HEAD_DIM, IS_BF16, 4, PPB, 1);
    device::launch(
        kernel, {.name = name.text, .grid = {blocks}, .block = {128}, .shared_bytes = bytes, .on = on},
        retyped<T>(p), static_cast<const T*>(view_keys));
}

}  // namespace vantorel::attn
