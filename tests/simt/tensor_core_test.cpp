// mma.sync m16n8k16 against a float64 matmul, and ldmatrix against the
// PTX ISA's definition of what each lane receives.
#include "simt_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace simt_test {
namespace {

// Independent decoders of the 16-bit formats, from their bit layouts.
double decode(bool bf16, std::uint16_t bits) {
    // The sign bit is read for both formats, but bf16 returns before it is used because its 16
    // bits already carry their own sign.
    const int sign = bits >> 15;
    // A bf16 value is the upper half of a float32, so shifting its bits left by 16 gives the exact
    // float32.
    if (bf16) return std::bit_cast<float>(std::uint32_t{bits} << 16);
    const int exponent = (bits >> 10) & 31, mantissa = bits & 1023;
    // Half subnormals are mantissa * 2^-24; normals are (1024 + mantissa) * 2^(exponent - 25). For
    // example, 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return sign ? -magnitude : magnitude;
}

// Random finite operands in [-4, 4): sign, a moderate exponent, random mantissa.
std::uint16_t random_bits(bool bf16, std::mt19937& rng) {
    const unsigned sign = rng() & 1;
    if (bf16) {
        // Biased exponents 119..128 give scales 2^-8..2^1, so with a mantissa below 2 every
        // magnitude stays below 4; the half branch does the same with 7..16.
        const unsigned exponent = 127 - 8 + rng() % 10, mantissa = rng() & 0x7f;
        return static_cast<std::uint16_t>(sign << 15 | exponent << 7 | mantissa);
    }
    const unsigned exponent = 15 - 8 + rng() % 10, mantissa = rng() & 0x3ff;
    return static_cast<std::uint16_t>(sign << 15 | exponent << 10 | mantissa);
}

struct problem {
    std::vector<std::uint16_t> a, b;
    std::vector<float> c;
    std::vector<double> want;  // float64 a * b + c
};

problem make_problem(bool bf16, unsigned seed) {
    std::mt19937 rng(seed);
    problem p{std::vector<std::uint16_t>(256), std::vector<std::uint16_t>(128), std::vector<float>(128),
              std::vector<double>(128)};
    for (auto& v : p.a) v = random_bits(bf16, rng);
    for (auto& v : p.b) v = random_bits(bf16, rng);
    // Integers -1000..1000 times 2^-8 are exact in float32 and lie within about ±3.9.
    for (auto& v : p.c) v = std::ldexp(static_cast<float>(static_cast<int>(rng() % 2001) - 1000), -8);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 8; ++j) {
            double s = p.c[i * 8 + j];
            // The double sum is exact: every product and c are multiples of 2^-36, and all stay
            // below 2^9, a span well under double's 53 bits.
            for (int k = 0; k < 16; ++k) s += decode(bf16, p.a[i * 16 + k]) * decode(bf16, p.b[k * 8 + j]);
            p.want[i * 8 + j] = s;
        }
    return p;
}

void expect_close(const problem& p, const std::vector<float>& d, const char* what) {
    for (int i = 0; i < 128; ++i) {
        // One rounding to float32 of the exact result; a misplaced fragment
        // element changes it by far more.
        const double tolerance = std::ldexp(std::fabs(p.want[i]), -23) + 1e-30;  // one float ulp
        EXPECT_NEAR(d[i], p.want[i], tolerance) << what << " element (" << i / 8 << ", " << i % 8 << ")";
    }
}

TEST(TensorCore, MmaFromPtxLayoutFragmentsMatchesFloat64) {
    for (bool bf16 : {true, false})
        for (unsigned seed : {1u, 2u, 3u}) {
            const problem p = make_problem(bf16, seed);
            // NaN fill makes any element the kernel leaves unwritten fail EXPECT_NEAR.
            std::vector<float> d(128, NAN);
            mma_from_registers(bf16, p.a.data(), p.b.data(), p.c.data(), d.data());
            expect_close(p, d, bf16 ? "bf16 registers" : "f16 registers");
        }
}

TEST(TensorCore, MmaFromLdmatrixFragmentsMatchesFloat64) {
    for (bool bf16 : {true, false})
        for (unsigned seed : {4u, 5u}) {
            const problem p = make_problem(bf16, seed);
            std::vector<float> d(128, NAN);
            mma_from_ldmatrix(bf16, p.a.data(), p.b.data(), p.c.data(), d.data());
            expect_close(p, d, bf16 ? "bf16 ldmatrix" : "f16 ldmatrix");
        }
}

TEST(TensorCore, LdmatrixGivesEachLaneItsElements) {
    std::vector<std::uint16_t> in(256);
    // Each element is distinct; its index is matrix * 64 + row * 8 + column, as the expected value
    // below reads it.
    for (int i = 0; i < 256; ++i) in[i] = static_cast<std::uint16_t>(0x1000 + i);  // matrix, row, column in the bits
    for (int matrices : {1, 2, 4})
        for (bool transpose : {false, true}) {
            std::vector<std::uint32_t> regs(4 * 32, 0);
            ldmatrix_dump(in.data(), matrices, transpose, 24, regs.data());
            for (int lane = 0; lane < 32; ++lane)
                for (int m = 0; m < matrices; ++m) {
                    // Without .trans, a lane gets row lane / 4 at columns 2 * (lane % 4) and the
                    // next one; with it, rows and columns swap. For lane 5: (1,2),(1,3) plain,
                    // (2,1),(3,1) transposed.
                    const int r = transpose ? 2 * (lane % 4) : lane / 4, c = transpose ? lane / 4 : 2 * (lane % 4);
                    const int r1 = transpose ? r + 1 : r, c1 = transpose ? c : c + 1;
                    const std::uint32_t want =
                        std::uint32_t{in[m * 64 + r * 8 + c]} | std::uint32_t{in[m * 64 + r1 * 8 + c1]} << 16;
                    EXPECT_EQ(regs[4 * lane + m], want)
                        << "x" << matrices << (transpose ? ".trans" : "") << " lane " << lane << " register " << m;
                }
        }
}

}  // namespace
}  // namespace simt_test
