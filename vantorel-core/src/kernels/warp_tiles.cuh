#pragma once
// Shared-memory tiles of 16-bit elements and the warp fragments of the
// m16n8k16 tensor-core multiply read from them: the few primitives the
// tensor-core attention kernels are written in. Every function here is
// warp-wide (all 32 lanes call it with the same arguments) unless it says
// otherwise.
#include "device/kernel.cuh"
#include "device/ptx.cuh"

#include <cstdint>

namespace vantorel::attn {

// 16 bytes of 16-bit elements: the unit of ldmatrix rows and of cp.async.
inline constexpr int kChunkElements = 8;

__device__ __forceinline__ int lane_index() { return static_cast<int>(threadIdx.x % 32); }
__device__ __forceinline__ int warp_index() { return static_cast<int>(threadIdx.x / 32); }

// Rows of COLS elements stored as 16-byte chunks, swizzled: chunk c of row r
// sits at chunk position c ^ (r % 8), so the eight rows one ldmatrix matrix
// reads fall on eight different bank groups; rows of fewer than eight chunks
// (k of them) share 128 bytes 8 / k at a time, so there the rows of one such
// group keep their order and the groups turn chunks: c ^ (r / (8 / k) % k).
template <class T, int COLS>
struct swizzled_tile {
    static_assert(sizeof(T) == 2, "tensor-core tiles hold 16-bit elements");
    static constexpr int kChunks = COLS / kChunkElements;
    static_assert(COLS % kChunkElements == 0 && (kChunks & (kChunks - 1)) == 0,
                  "a swizzled row holds a power of two of chunks");
    static constexpr int kTurns = kChunks < 8 ? kChunks : 8;  // chunk positions the swizzle turns through
    static constexpr int kRowsPerTurn = 8 / kTurns;

    T* data;

    __device__ __forceinline__ T* chunk(int row, int c) const {
        return data + row * COLS + (c ^ (row / kRowsPerTurn % kTurns)) * kChunkElements;
    }
    __device__ __forceinline__ T& at(int row, int col) const {
        return chunk(row, col / kChunkElements)[col % kChunkElements];
    }
};

// The accumulator of one m16n8k16: a 16 x 8 float tile, four values per lane.
// Value v of a lane sits at row lane / 4 + 8 (v / 2), column 2 (lane % 4) + v % 2.
struct mma_acc {
    float v[4];
};
__device__ __forceinline__ int acc_row(int v) { return lane_index() / 4 + 8 * (v / 2); }
__device__ __forceinline__ int acc_col(int v) { return 2 * (lane_index() % 4) + v % 2; }

// The A operand (16 x 16) and B operand (16 x 8) fragments.
struct frag_a {
    std::uint32_t r[4];
};
struct frag_b {
    std::uint32_t r[2];
};

// acc += a * b with bf16 or f16 inputs, float accumulation.
template <bool IS_BF16>
__device__ __forceinline__ void mma(mma_acc& acc, const frag_a& a, const frag_b& b) {
    if constexpr (IS_BF16)
        ptx::mma_m16n8k16_bf16(acc.v, a.r, b.r, acc.v);
    else
        ptx::mma_m16n8k16_f16(acc.v, a.r, b.r, acc.v);
}

// A = rows 0..15 of the tile, columns 16 k16 .. 16 k16 + 15.
template <class Tile>
__device__ __forceinline__ frag_a load_a(const Tile& tile, int k16) {
    const int l = lane_index();
    frag_a a;
    ptx::ldmatrix_x4(a.r, tile.chunk(l % 16, 2 * k16 + l / 16));
    return a;
}

// B fragments of two consecutive k steps (k = 32 k32 .. 32 k32 + 31) for the
// 8 columns n0 .. n0 + 7 of B, from a tile holding B transposed: tile row n is
// column n of B (keys, for the scores Q K^T).
struct frag_b_pair {
    frag_b f[2];
};
template <class Tile>
__device__ __forceinline__ frag_b_pair load_b_from_columns(const Tile& tile, int n0, int k32) {
    const int l = lane_index();
    std::uint32_t r[4];
    ptx::ldmatrix_x4(r, tile.chunk(n0 + l % 8, 4 * k32 + l / 8));
    return {{{{r[0], r[1]}}, {{r[2], r[3]}}}};
}

// B fragments of the two 8-column tiles at columns 16 n16 .. 16 n16 + 15, for
// k = k0 .. k0 + 15, read transposed from a tile holding B itself: tile row k
// is row k of B (values, for P V).
template <class Tile>
__device__ __forceinline__ frag_b_pair load_b_from_rows(const Tile& tile, int k0, int n16) {
    const int l = lane_index();
    std::uint32_t r[4];
    ptx::ldmatrix_x4_trans(r, tile.chunk(k0 + l % 16, 2 * n16 + l / 16));
    return {{{{r[0], r[1]}}, {{r[2], r[3]}}}};
}

// One thread's share of a 16-byte copy into a tile row: `bytes` (16 or 0)
// are read from src, the rest of the chunk is zero-filled. Per thread.
template <class Tile>
__device__ __forceinline__ void copy_chunk_async(const Tile& tile, int row, int c, const void* src, int bytes) {
    ptx::cp_async<16>(tile.chunk(row, c), src, bytes);
}

}  // namespace vantorel::attn
