/*
 * Provides host half and bfloat16 storage types whose constructors and conversions to float go
 * through bit-level routines, so results round to nearest even and a NaN becomes one fixed
 * pattern. A double is first rounded to float by rounding to odd, so the later narrowing rounds
 * only once. The pair types and the __float2half-style free functions build on the same routines,
 * and the _raw structs carry bits unchanged.
 */
#pragma once
// __half and __nv_bfloat16 for host builds: storage types with CUDA's
// conversions, float <-> half/bfloat16 rounding to nearest even.
#include <bit>
#include <cmath>
#include <cstdint>

#include "simt/vector_types.h"

namespace vantorel::simt {

// This is exact because a bfloat16 is the upper 16 bits of a float, so shifting them back restores
// the value, including infinity and NaN.
inline float bf16_bits_to_float(std::uint16_t h) { return std::bit_cast<float>(std::uint32_t{h} << 16); }

inline std::uint16_t float_to_bf16_bits(float f) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fff;  // NaN, as CUDA gives it
    // Rounds half to even: adding 0x7fff plus the kept low bit carries past the halfway point, and
    // at it only when the kept part is odd, so 0x3f818000 becomes 0x3f82 and 0x3f808000 stays
    // 0x3f80. Infinity stays infinity, and floats near the largest finite value carry into it.
    return static_cast<std::uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

inline float half_bits_to_float(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1f;
    const std::uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0) {  // zero or subnormal: mantissa x 2^-24, exact in float
        const float v = static_cast<float>(mantissa) * 0x1p-24f;
        return sign ? -v : v;
    }
    // Infinity or NaN: the 10 mantissa bits move to the top of float's 23, so a NaN keeps its
    // payload bits.
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    // Rebias the exponent by 127 - 15 = 112; 0x3c00 (exponent 15, mantissa 0) becomes 0x3f800000,
    // which is 1.0f.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

inline std::uint16_t float_to_half_bits(float f) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    const auto sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
    const std::uint32_t a = u & 0x7fffffffu;
    if (a > 0x7f800000u) return 0x7fff;           // NaN
    if (a >= 0x477ff000u) return sign | 0x7c00u;  // at or past the halfway point above 65504: infinity
    if (a < 0x38800000u) {                        // below 2^-14: a subnormal half or zero
        const std::uint32_t e = a >> 23;
        if (e < 102) return sign;  // below 2^-25: rounds to zero
        const std::uint32_t m = (a & 0x7fffffu) | 0x800000u;
        // A float with exponent field e is m x 2^(e - 150), so this shift runs from 24 (e = 102)
        // down to 14 (e = 112). For 2^-15, e = 112 and m = 0x800000, so r = 512, the half
        // subnormal 0x0200.
        const std::uint32_t shift = 126 - e;  // value x 2^24 = m >> shift
        std::uint32_t r = m >> shift;
        const std::uint32_t rest = m & ((1u << shift) - 1);
        const std::uint32_t half = 1u << (shift - 1);
        // Ties go to the even result, so exactly 2^-25 (e = 102, r = 0, rest == half) gives zero.
        // A round-up to 0x400 is exactly the bit pattern of the smallest normal half.
        if (rest > half || (rest == half && (r & 1))) ++r;
        return static_cast<std::uint16_t>(sign | r);
    }
    const std::uint32_t v = a - 0x38000000u;  // rebias the exponent (127 -> 15)
    // Dropping the 13 extra mantissa bits leaves the rebiased exponent and the top 10 mantissa
    // bits in bits 14..0: 1.0f gives 0x07800000 >> 13 = 0x3c00.
    std::uint32_t r = v >> 13;
    const std::uint32_t rest = v & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (r & 1))) ++r;  // a carry into the exponent is right
    return static_cast<std::uint16_t>(sign | r);
}

// Double to float rounding to odd keeps a later rounding to 16 bits single.
inline float double_to_float_odd(double d) {
    // When the cast was inexact, step back toward zero to the truncated float and set its lowest
    // bit. The odd bit marks that bits were lost, and since float keeps many more bits than half
    // or bfloat16, the second rounding cannot mistake it for an exact tie. Infinities and NaN pass
    // unchanged.
    float f = static_cast<float>(d);
    if (std::isfinite(f) && static_cast<double>(f) != d) {
        if (std::fabs(static_cast<double>(f)) > std::fabs(d)) f = std::nextafter(f, 0.0f);
        f = std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) | 1u);
    }
    return f;
}

}  // namespace vantorel::simt

struct __half_raw {
    unsigned short x;
};
struct __nv_bfloat16_raw {
    unsigned short x;
};

struct alignas(2) __half {
    unsigned short __x;

    __half() = default;
    constexpr __half(const __half_raw& r) : __x(r.x) {}
    __half(float f) : __x(vantorel::simt::float_to_half_bits(f)) {}
    __half(double d) : __x(vantorel::simt::float_to_half_bits(vantorel::simt::double_to_float_odd(d))) {}
    __half(int i) : __half(static_cast<float>(i)) {}
    constexpr operator __half_raw() const { return __half_raw{__x}; }
    operator float() const { return vantorel::simt::half_bits_to_float(__x); }
};

struct alignas(2) __nv_bfloat16 {
    unsigned short __x;

    __nv_bfloat16() = default;
    constexpr __nv_bfloat16(const __nv_bfloat16_raw& r) : __x(r.x) {}
    __nv_bfloat16(float f) : __x(vantorel::simt::float_to_bf16_bits(f)) {}
    __nv_bfloat16(double d) : __x(vantorel::simt::float_to_bf16_bits(vantorel::simt::double_to_float_odd(d))) {}
    __nv_bfloat16(int i) : __nv_bfloat16(static_cast<float>(i)) {}
    constexpr operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }
    operator float() const { return vantorel::simt::bf16_bits_to_float(__x); }
};

struct alignas(4) __half2 {
    __half x, y;
};
struct alignas(4) __nv_bfloat162 {
    __nv_bfloat16 x, y;
};
using half = __half;
using half2 = __half2;
using nv_bfloat16 = __nv_bfloat16;
using nv_bfloat162 = __nv_bfloat162;

inline __half __float2half(float f) { return __half_raw{vantorel::simt::float_to_half_bits(f)}; }
inline __half __float2half_rn(float f) { return __float2half(f); }
inline __half __double2half(double d) { return __half(d); }
inline float __half2float(__half h) { return vantorel::simt::half_bits_to_float(h.__x); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }
inline __half __short_as_half(short s) { return __half_raw{static_cast<unsigned short>(s)}; }
inline __half2 __floats2half2_rn(float lo, float hi) { return {__float2half(lo), __float2half(hi)}; }
inline __half2 __float2half2_rn(float f) { return {__float2half(f), __float2half(f)}; }
inline __half2 __float22half2_rn(float2 f) { return __floats2half2_rn(f.x, f.y); }
inline float2 __half22float2(__half2 h) { return {__half2float(h.x), __half2float(h.y)}; }
inline __half2 __halves2half2(__half lo, __half hi) { return {lo, hi}; }
inline float __low2float(__half2 h) { return __half2float(h.x); }
inline float __high2float(__half2 h) { return __half2float(h.y); }

inline __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16_raw{vantorel::simt::float_to_bf16_bits(f)}; }
inline __nv_bfloat16 __float2bfloat16_rn(float f) { return __float2bfloat16(f); }
inline __nv_bfloat16 __float2bfloat16_rz(float f) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return __nv_bfloat16_raw{0x7fff};
    // Round toward zero simply drops the low 16 bits, and NaN still maps to 0x7fff.
    return __nv_bfloat16_raw{static_cast<unsigned short>(u >> 16)};
}
inline __nv_bfloat16 __double2bfloat16(double d) { return __nv_bfloat16(d); }
inline float __bfloat162float(__nv_bfloat16 h) { return vantorel::simt::bf16_bits_to_float(h.__x); }
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) { return h.__x; }
inline short __bfloat16_as_short(__nv_bfloat16 h) { return static_cast<short>(h.__x); }
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short u) { return __nv_bfloat16_raw{u}; }
inline __nv_bfloat16 __short_as_bfloat16(short s) { return __nv_bfloat16_raw{static_cast<unsigned short>(s)}; }
inline __nv_bfloat162 __floats2bfloat162_rn(float lo, float hi) { return {__float2bfloat16(lo), __float2bfloat16(hi)}; }
inline __nv_bfloat162 __float2bfloat162_rn(float f) { return {__float2bfloat16(f), __float2bfloat16(f)}; }
inline __nv_bfloat162 __float22bfloat162_rn(float2 f) { return __floats2bfloat162_rn(f.x, f.y); }
inline float2 __bfloat1622float2(__nv_bfloat162 h) { return {__bfloat162float(h.x), __bfloat162float(h.y)}; }
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 lo, __nv_bfloat16 hi) { return {lo, hi}; }
inline __nv_bfloat162 make_bfloat162(__nv_bfloat16 x, __nv_bfloat16 y) { return {x, y}; }
inline float __low2float(__nv_bfloat162 h) { return __bfloat162float(h.x); }
inline float __high2float(__nv_bfloat162 h) { return __bfloat162float(h.y); }
