#include "simt/tensor_core.h"

#include "format.h"
#include "simt/block.h"
#include "simt/half_types.h"

#include <cstring>

namespace vantorel::simt {
namespace detail {
namespace {

template <bool BF16>
inline float element(std::uint32_t reg, int half) {
    const auto bits = static_cast<std::uint16_t>(reg >> (16 * half));  // lower index in the lower half
    return BF16 ? bf16_bits_to_float(bits) : half_bits_to_float(bits);
}

// The products of 16-bit values are exact in double, and so is their sum
// but for a few units in the 53rd bit; one rounding to float remains.
// Operands are widened once, so the k loop is plain double arithmetic.
template <bool BF16>
void multiply(void* const (&lanes)[32]) {
    double a[16][16], b[16][8], c[16][8];
    for (int l = 0; l < 32; ++l) {
        const auto& op = *static_cast<const mma_operands*>(lanes[l]);
        const int g = l / 4, t = l % 4;
        for (int h = 0; h < 2; ++h) {
            a[g][2 * t + h] = element<BF16>(op.a[0], h);
            a[g + 8][2 * t + h] = element<BF16>(op.a[1], h);
            a[g][2 * t + 8 + h] = element<BF16>(op.a[2], h);
            a[g + 8][2 * t + 8 + h] = element<BF16>(op.a[3], h);
            b[2 * t + h][g] = element<BF16>(op.b[0], h);
            b[2 * t + 8 + h][g] = element<BF16>(op.b[1], h);
            c[g][2 * t + h] = op.c[h];
            c[g + 8][2 * t + h] = op.c[2 + h];
        }
    }
    float d[16][8];
    for (int i = 0; i < 16; ++i) {
        // A row's eight sums side by side: independent chains, each in k order.
        double sum[8];
        for (int j = 0; j < 8; ++j) sum[j] = c[i][j];
        for (int k = 0; k < 16; ++k)
            for (int j = 0; j < 8; ++j) sum[j] += a[i][k] * b[k][j];
        for (int j = 0; j < 8; ++j) d[i][j] = static_cast<float>(sum[j]);
    }
    for (int l = 0; l < 32; ++l) {
        const auto& op = *static_cast<const mma_operands*>(lanes[l]);
        const int g = l / 4, t = l % 4;
        op.d[0] = d[g][2 * t];
        op.d[1] = d[g][2 * t + 1];
        op.d[2] = d[g + 8][2 * t];
        op.d[3] = d[g + 8][2 * t + 1];
    }
}

}  // namespace

// Fragment layouts of m16n8k16 with 16-bit inputs, for lane l with
// g = l / 4 and t = l % 4:
//   A (16 x 16, row-major): a[0] = (g, 2t..2t+1), a[1] = (g+8, 2t..), a[2] = (g, 2t+8..), a[3] = (g+8, 2t+8..)
//   B (16 x 8, k x n):      b[0] = (k 2t..2t+1, n g), b[1] = (k 2t+8..2t+9, n g)
//   C, D (16 x 8 float):    c[0..1] = (g, 2t..2t+1), c[2..3] = (g+8, 2t..2t+1)
void complete_mma(bool bf16, void* const (&lanes)[32]) {
    if (bf16)
        multiply<true>(lanes);
    else
        multiply<false>(lanes);
}

// Matrix i's eight rows come from the addresses of lanes 8i .. 8i+7. Lane l
// receives elements (l / 4, 2 (l % 4) .. +1) of each matrix, or with .trans
// elements (2 (l % 4) .. +1, l / 4), the lower index in the lower half.
void complete_ldmatrix(void* const (&lanes)[32], const block_runner& block) {
    const auto& first = *static_cast<const ldmatrix_operands*>(lanes[0]);
    const int matrices = first.matrices;
    const bool transpose = first.transpose;
    std::uint16_t m[4][8][8];
    for (int l = 0; l < 32; ++l) {
        const auto& op = *static_cast<const ldmatrix_operands*>(lanes[l]);
        if (op.matrices != matrices || op.transpose != transpose)
            block.fault("ldmatrix: the lanes of a warp disagree on the shape");
        if (l >= 8 * matrices) continue;
        if (reinterpret_cast<std::uintptr_t>(op.row) % 16 != 0)
            block.fault(vantorel::format("ldmatrix: lane {} row address {} is not 16-byte aligned", l, op.row));
        block.check_shared(op.row, 16, "ldmatrix row");
        std::memcpy(m[l / 8][l % 8], op.row, 16);
    }
    if (block_traffic* counts = block.traffic()) [[unlikely]] {
        const void* rows[32];
        for (int l = 0; l < 32; ++l) rows[l] = static_cast<const ldmatrix_operands*>(lanes[l])->row;
        counts->ldmatrix(rows, matrices);
    }
    for (int l = 0; l < 32; ++l) {
        const auto& op = *static_cast<const ldmatrix_operands*>(lanes[l]);
        const int row = l / 4, col = 2 * (l % 4);
        for (int i = 0; i < matrices; ++i) {
            const std::uint16_t lo = transpose ? m[i][col][row] : m[i][row][col];
            const std::uint16_t hi = transpose ? m[i][col + 1][row] : m[i][row][col + 1];
            op.r[i] = std::uint32_t{lo} | std::uint32_t{hi} << 16;
        }
    }
}

}  // namespace detail

void mma_m16n8k16(bool bf16, float* d, const std::uint32_t* a, const std::uint32_t* b, const float* c) {
    detail::mma_operands op{d, a, b, c};
    warp_collective(bf16 ? warp_op::mma_bf16 : warp_op::mma_f16, 0xffffffffu, 0, 0, 32, &op);
}

void ldmatrix(int matrices, bool transpose, std::uint32_t* r, const void* row) {
    detail::ldmatrix_operands op{r, row, matrices, transpose};
    warp_collective(warp_op::ldmatrix, 0xffffffffu, 0, 0, 32, &op);
}

}  // namespace vantorel::simt
