// Device math twins: correctly rounded operations exactly, approximations
// within the GPU's documented error, 16-bit conversions to nearest even.
#include "simt_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace simt_test {
namespace {

// Nearest value of a 16-bit format with `mantissa_bits` stored bits, exponent
// bias `bias`, ties to even, by search over the format's neighbours in double.
std::uint16_t reference_round(double x, bool bf16) {
    // 0x7fff has all exponent bits set and a nonzero mantissa in both formats, so it is a NaN in
    // each.
    if (std::isnan(x)) return 0x7fff;
    // Decodes a pattern to its exact double; a bf16 pattern is the top 16 bits of a float.
    const auto value = [&](std::uint16_t bits) -> double {
        if (bf16) return std::bit_cast<float>(std::uint32_t{bits} << 16);
        const int e = (bits >> 10) & 31, m = bits & 1023;
        if (e == 31) return m ? NAN : (bits >> 15 ? -INFINITY : INFINITY);
        // Half subnormals are m * 2^-24 and normals (1024 + m) * 2^(e - 25): 0x3c00 has e = 15, m
        // = 0 and decodes to 1024 * 2^-10 = 1.
        const double mag = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
        return bits >> 15 ? -mag : mag;
    };
    // The sign is set apart and the magnitude rounded, so rounding is symmetric about zero.
    const std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    const double a = std::fabs(x);
    const std::uint16_t inf = bf16 ? 0x7f80 : 0x7c00;
    // Largest magnitude not above a, by bisection over the ordered bit patterns.
    std::uint16_t lo = 0, hi = inf;
    // Positive patterns from 0 to infinity increase in value, so bisection ends with lo the
    // largest pattern whose value is at most a, and hi = lo + 1.
    while (hi - lo > 1) {
        const auto mid = static_cast<std::uint16_t>((lo + hi) / 2);
        (value(mid) <= a ? lo : hi) = mid;
    }
    // Exact values, zero included, need no rounding.
    if (value(lo) == a) return sign | lo;
    double below = value(lo), above = value(hi);
    // For half, 0x7bff is 65504 and 0x7bfe is 65472, so above becomes 65536: 65519 rounds down to
    // 65504 while 65520 is a tie and goes to the even pattern, infinity.
    if (hi == inf) above = 2 * value(inf - 1) - value(inf - 2);  // the next step past the largest finite
    // Ties pick the pattern with a clear low bit: 1 + 2^-11 lies halfway between 0x3c00 and 0x3c01
    // and gives 0x3c00, while 1 + 3 * 2^-11 gives 0x3c02.
    const std::uint16_t pick = a - below < above - a ? lo : a - below > above - a ? hi : (lo & 1 ? hi : lo);
    return sign | pick;
}

TEST(DeviceMath, TwinsAndConversions) {
    std::mt19937 rng(3);
    std::vector<float> x, y, z;
    std::vector<unsigned> u, v;
    // Values on or next to format limits and exact ties, such as 65504, the largest finite half,
    // and the 65519 and 65520 pair around its overflow point.
    const float specials[] = {1.0f,          0.5f,           3.0f,           1e-3f,         65504.0f,
                              65519.0f,      65520.0f,       6.1e-5f,        5.96e-8f,      2.98e-8f,
                              1.0009765625f, 1.00048828125f, 1.00146484375f, 3.3895314e38f, 1e-40f};
    // Every special is tried with both signs.
    for (float s : specials) x.push_back(s), x.push_back(-s);
    for (int i = 0; i < 4000; ++i) {
        const int exponent = static_cast<int>(rng() % 60) - 30;
        // Random magnitudes in [0.5, 1.5) scaled by 2^-30 to 2^29, with a random sign.
        x.push_back(std::ldexp(static_cast<float>(rng() % 16777216) / 16777216.0f + 0.5f, exponent) *
                    (rng() & 1 ? 1.0f : -1.0f));
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        y.push_back(
            std::ldexp(static_cast<float>(rng() % 16777216) / 16777216.0f + 0.5f, static_cast<int>(rng() % 20) - 10));
        z.push_back(
            std::ldexp(static_cast<float>(rng() % 16777216) / 16777216.0f - 0.5f, static_cast<int>(rng() % 20) - 10));
        // u and v feed umulhi, and u's low 16 bits are reused as bf16 and half patterns.
        u.push_back(static_cast<unsigned>(rng()));
        v.push_back(static_cast<unsigned>(rng()));
    }
    std::vector<math_results> out(x.size());
    math(x.data(), y.data(), z.data(), u.data(), v.data(), x.size(), out.data());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xd = x[i];
        const math_results& r = out[i];
        SCOPED_TRACE(testing::Message() << "x = " << x[i] << " (#" << i << ")");
        if (std::fabs(xd) < 100) {
            EXPECT_NEAR(r.ex2, std::exp2(xd), std::exp2(xd) * 2e-7);  // ex2.approx: 2 ulp
        }
        if (xd > 0) {
            // An absolute 1e-6 is added because log2 nears zero around x = 1, where a relative
            // bound alone would leave no room.
            EXPECT_NEAR(r.lg2, std::log2(xd), 1e-6 + std::fabs(std::log2(xd)) * 2e-7);
            EXPECT_NEAR(r.rsqrt, 1 / std::sqrt(xd), 2e-7 / std::sqrt(xd));
        }
        if (std::fabs(xd) < 3.15) {  // sin/cos.approx: absolute 2^-20.9 within [-pi, pi]
            EXPECT_NEAR(r.sin, std::sin(xd), 6e-7);
            EXPECT_NEAR(r.cos, std::cos(xd), 6e-7);
        }
        // The absolute 1e-6 covers x near zero, where the relative term vanishes.
        EXPECT_NEAR(r.tanh, std::tanh(xd), 1e-3 * std::fabs(std::tanh(xd)) + 1e-6);  // tanh.approx: 2^-10.987 relative
        // Correctly rounded: float(double(...)) is exact for one operation.
        EXPECT_EQ(r.rcp, static_cast<float>(1.0 / xd));
        // A product of two 24-bit significands fits in double's 53 bits, so only the cast rounds.
        EXPECT_EQ(r.fmul, static_cast<float>(xd * y[i]));
        // The fused product and sum are formed with __float128's 113-bit significand before
        // rounding to float.
        EXPECT_EQ(r.fmaf, static_cast<float>(static_cast<__float128>(xd) * y[i] + z[i]));
        // The high word of the 64-bit product: u = v = 0x80000000 gives 2^62 >> 32 = 0x40000000.
        EXPECT_EQ(r.umulhi, static_cast<unsigned>((static_cast<unsigned long long>(u[i]) * v[i]) >> 32));
        EXPECT_EQ(r.to_bf16, reference_round(xd, true));
        EXPECT_EQ(r.to_half, reference_round(xd, false));
        const auto bits = static_cast<std::uint16_t>(u[i]);
        const double bf = std::bit_cast<float>(std::uint32_t{bits} << 16);
        // NaN patterns are skipped, since NaN never compares equal.
        if (!std::isnan(bf)) {
            EXPECT_EQ(r.from_bf16, bf);
        }
        const int e = (bits >> 10) & 31, m = bits & 1023;
        // Exponent 31 marks infinities and NaNs in half, which are skipped.
        if (e != 31) {
            const double mag = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
            EXPECT_EQ(r.from_half, bits >> 15 ? -mag : mag);
        }
    }
}

TEST(DeviceMath, RoundingConversionsRoundAndSaturate) {
    struct float_case {
        float x;
        // rn rounds to nearest even, rz toward zero, rd down, ru up; urn is the nearest-even
        // conversion to unsigned.
        int rn, rz, rd, ru;
        unsigned urn;
    };
    // 2.5 and 3.5 are ties that go to the even 2 and 4; out-of-range values saturate and NaN gives
    // 0; 4294967040 is 2^32 - 256, the largest float below 2^32, which fits unsigned exactly.
    const float_case cases[] = {
        {2.5f, 2, 2, 2, 3, 2u},
        {3.5f, 4, 3, 3, 4, 4u},
        {-2.5f, -2, -2, -3, -2, 0u},
        {-0.4f, 0, 0, -1, 0, 0u},
        {1e10f, 2147483647, 2147483647, 2147483647, 2147483647, 4294967295u},
        {-1e10f, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1, 0u},
        {NAN, 0, 0, 0, 0, 0u},
        {4294967040.0f, 2147483647, 2147483647, 2147483647, 2147483647, 4294967040u},
    };
    // 2^24 + 1 and 2^24 + 3 are not floats: toward zero gives 2^24 and 2^24 + 2.
    const int ints[] = {16777217, 16777219, -16777217, 7, 0, 0, 0, 0};
    const float int_rz[] = {16777216.0f, 16777218.0f, -16777216.0f, 7.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // 1 + 2^-24 lies halfway to the next float and truncates to 1; 1e300 truncates to the largest
    // finite float, not infinity.
    const double doubles[] = {1.0 + 0x1p-24, -(1.0 + 0x1p-23 + 0x1p-30), 0.1, 1e300, 0, 0, 0, 0};
    const float double_rz[] = {1.0f, -(1.0f + 0x1p-23f), 0.099999994f, 3.4028235e38f, 0, 0, 0, 0};
    constexpr std::size_t n = std::size(cases);
    // Every input array has the length of cases, so ints and doubles are padded with zeros to
    // eight.
    float x[n];
    for (std::size_t i = 0; i < n; ++i) x[i] = cases[i].x;
    conversion_results out[n];
    conversions(x, ints, doubles, n, out);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        EXPECT_EQ(out[i].rn, cases[i].rn);
        EXPECT_EQ(out[i].rz, cases[i].rz);
        EXPECT_EQ(out[i].rd, cases[i].rd);
        EXPECT_EQ(out[i].ru, cases[i].ru);
        EXPECT_EQ(out[i].urn, cases[i].urn);
        EXPECT_EQ(out[i].int_rz, int_rz[i]);
        EXPECT_EQ(out[i].double_rz, double_rz[i]);
    }
}

}  // namespace
}  // namespace simt_test
