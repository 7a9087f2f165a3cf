#pragma once
// The warp-wide matrix instructions: mma.sync m16n8k16 and ldmatrix m8n8.
// Each lane hands its operands to the warp collective; the lane that
// completes it computes the whole warp's result.
#include <cstdint>

namespace vantorel::simt {

// mma.sync.aligned.m16n8k16.row.col.f32.{bf16,f16}.{bf16,f16}.f32: d = a * b + c
// with this lane's fragments (d may alias c).
void mma_m16n8k16(bool bf16, float* d, const std::uint32_t* a, const std::uint32_t* b, const float* c);

// ldmatrix.sync.aligned.m8n8.x{matrices}[.trans].shared.b16: this lane's row
// address and its destination registers.
void ldmatrix(int matrices, bool transpose, std::uint32_t* r, const void* row);

namespace detail {
class block_runner;
struct mma_operands {
    float* d;
    const std::uint32_t* a;
    const std::uint32_t* b;
    const float* c;
};
struct ldmatrix_operands {
    std::uint32_t* r;
    const void* row;
    int matrices;
    bool transpose;
};
void complete_mma(bool bf16, void* const (&lanes)[32]);
void complete_ldmatrix(void* const (&lanes)[32], const block_runner& block);
}  // namespace detail

}  // namespace vantorel::simt
