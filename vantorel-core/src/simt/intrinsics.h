/*
 * Supplies CUDA's device float, double and integer intrinsics, its conversions and its global min
 * and max overloads as inline host functions, mostly one line each over the C and C++ math and bit
 * libraries. Float-to-integer conversions round with the standard rounding functions and then pass
 * through saturate_to for NaN and range handling. to_float_rz supplies the round-toward-zero float
 * conversions. The read-only and streaming accesses report each access to count_global before
 * touching memory.
 */
#pragma once
// CUDA's device math and bit intrinsics for host builds. Correctly rounded
// ones are exact (host builds never contract a*b+c); the fast approximations
// are the accurate host functions, within the GPU's documented error.
#include <math.h>  // the C math functions and isnan/isinf/... in the global namespace, as CUDA has them

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "simt/half_types.h"
#include "simt/traffic.h"
#include "simt/vector_types.h"

// Correctly rounded float and double arithmetic.
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
// std::fma rounds a*b+c once, where a*b followed by + c would round twice.
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
inline double __drcp_rn(double a) { return 1.0 / a; }
inline double __dsqrt_rn(double a) { return std::sqrt(a); }

// Fast approximations (hardware error bounds apply on a GPU).
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* s, float* c) { *s = std::sin(x), *c = std::cos(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __fdividef(float a, float b) { return a / b; }
inline float fdividef(float a, float b) { return a / b; }
// A NaN fails both comparisons and becomes 0.
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
// Evaluated in double and rounded to float once at the end.
inline float __frsqrt_rn(float x) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); }

// Rounding conversions. Float to integer saturates and maps NaN to 0, as
// cvt.rni/rzi/rmi/rpi do.
namespace vantorel::simt {
template <class I, class F>
inline I saturate_to(F rounded) {
    // Without this test a NaN would fail both comparisons below and reach the cast, which is
    // undefined for NaN.
    if (std::isnan(rounded)) return 0;
    if (rounded <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    // The limit is cast to F, which may round it up: for int and float, INT_MAX becomes 2^31, so
    // any rounded value of 2^31 or more gives INT_MAX and every smaller one fits. For unsigned the
    // minimum is 0, so negative input gives 0.
    if (rounded >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(rounded);
}
// Double to float toward zero.
inline float to_float_rz(double d) {
    float f = static_cast<float>(d);
    // The cast rounds to nearest; when that moved away from zero, one step back toward zero gives
    // the truncated value. 16777219 rounds to 16777220 and steps back to 16777218, and a finite
    // double that overflows to infinity steps back to FLT_MAX.
    if (std::isfinite(d) && std::fabs(static_cast<double>(f)) > std::fabs(d)) f = std::nextafter(f, 0.0f);
    return f;
}
}  // namespace vantorel::simt

// std::nearbyint rounds in the current rounding mode, which is half to even by default.
inline int __float2int_rn(float x) { return vantorel::simt::saturate_to<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return vantorel::simt::saturate_to<int>(std::trunc(x)); }
inline int __float2int_rd(float x) { return vantorel::simt::saturate_to<int>(std::floor(x)); }
inline int __float2int_ru(float x) { return vantorel::simt::saturate_to<int>(std::ceil(x)); }
inline unsigned __float2uint_rn(float x) { return vantorel::simt::saturate_to<unsigned>(std::nearbyint(x)); }
inline unsigned __float2uint_rz(float x) { return vantorel::simt::saturate_to<unsigned>(std::trunc(x)); }
inline long long __float2ll_rn(float x) { return vantorel::simt::saturate_to<long long>(std::nearbyint(x)); }
inline long long __float2ll_rz(float x) { return vantorel::simt::saturate_to<long long>(std::trunc(x)); }
inline int __double2int_rn(double x) { return vantorel::simt::saturate_to<int>(std::nearbyint(x)); }
inline int __double2int_rz(double x) { return vantorel::simt::saturate_to<int>(std::trunc(x)); }
inline long long __double2ll_rn(double x) { return vantorel::simt::saturate_to<long long>(std::nearbyint(x)); }
inline long long __double2ll_rz(double x) { return vantorel::simt::saturate_to<long long>(std::trunc(x)); }
inline float __int2float_rn(int i) { return static_cast<float>(i); }
// The int widens exactly to double before the toward-zero rounding.
inline float __int2float_rz(int i) { return vantorel::simt::to_float_rz(i); }
inline float __uint2float_rn(unsigned u) { return static_cast<float>(u); }
inline float __ll2float_rn(long long i) { return static_cast<float>(i); }
inline float __ull2float_rn(unsigned long long u) { return static_cast<float>(u); }
inline float __double2float_rn(double d) { return static_cast<float>(d); }
inline float __double2float_rz(double d) { return vantorel::simt::to_float_rz(d); }
inline double __int2double_rn(int i) { return i; }
inline double __ll2double_rn(long long i) { return static_cast<double>(i); }

// Reinterpretations.
inline unsigned __float_as_uint(float f) { return std::bit_cast<unsigned>(f); }
inline int __float_as_int(float f) { return std::bit_cast<int>(f); }
inline float __uint_as_float(unsigned u) { return std::bit_cast<float>(u); }
inline float __int_as_float(int i) { return std::bit_cast<float>(i); }
inline long long __double_as_longlong(double d) { return std::bit_cast<long long>(d); }
inline double __longlong_as_double(long long i) { return std::bit_cast<double>(i); }
// Splits the double's 64 bits: this returns the upper word, and __double2loint returns the lower
// one.
inline int __double2hiint(double d) { return static_cast<int>(std::bit_cast<unsigned long long>(d) >> 32); }
inline int __double2loint(double d) { return static_cast<int>(std::bit_cast<unsigned long long>(d)); }
inline double __hiloint2double(int hi, int lo) {
    return std::bit_cast<double>(static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32 |
                                 static_cast<unsigned>(lo));
}

// Integer intrinsics.
inline unsigned __umulhi(unsigned a, unsigned b) {
    // The 64-bit product of two 32-bit values cannot overflow; its upper 32 bits are the result.
    return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
    // unsigned __int128, a GCC and Clang extension, holds the full 128-bit product.
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
    return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}
inline int __popc(unsigned x) { return std::popcount(x); }
inline int __popcll(unsigned long long x) { return std::popcount(x); }
// countl_zero of 0 is the full width, so __clz(0) is 32 and __clzll(0) is 64.
inline int __clz(int x) { return std::countl_zero(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return std::countl_zero(static_cast<unsigned long long>(x)); }
// Returns the one-based position of the lowest set bit: __ffs(8) is 4 and __ffs(0) is 0.
inline int __ffs(int x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned>(x)) + 1; }
inline int __ffsll(long long x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned long long>(x)) + 1; }
inline unsigned __brev(unsigned x) {
    // These steps swap adjacent bits, then bit pairs, then nibbles; byteswap then reverses the
    // bytes to complete the reversal, so __brev(1) is 0x80000000.
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    return std::byteswap(x);
}
inline unsigned long long __brevll(unsigned long long x) {
    // Each 32-bit half is reversed and the two halves trade places.
    return static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32 |
           __brev(static_cast<unsigned>(x >> 32));
}
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
    const unsigned long long v = static_cast<unsigned long long>(y) << 32 | x;
    unsigned r = 0;
    // v holds x in bytes 0 to 3 and y in bytes 4 to 7. The low three bits of selector nibble i
    // pick which byte lands in result byte i, so s = 0x3210 returns x and s = 0x7654 returns y.
    for (int i = 0; i < 4; ++i) r |= static_cast<unsigned>((v >> (((s >> (4 * i)) & 7) * 8)) & 0xff) << (8 * i);
    return r;
}
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
    // Shifts hi:lo left by shift mod 32 and keeps the upper word: lo = 0x80000000, hi = 0 and
    // shift 1 give 1.
    return static_cast<unsigned>((v << (shift & 31)) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long v = static_cast<unsigned long long>(hi) << 32 | lo;
    // The shift amount is again taken mod 32, and the low word of hi:lo shifted right is returned.
    return static_cast<unsigned>(v >> (shift & 31));
}

// CUDA's global min and max overloads.
inline int min(int a, int b) { return std::min(a, b); }
inline unsigned min(unsigned a, unsigned b) { return std::min(a, b); }
inline long min(long a, long b) { return std::min(a, b); }
inline unsigned long min(unsigned long a, unsigned long b) { return std::min(a, b); }
inline long long min(long long a, long long b) { return std::min(a, b); }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return std::min(a, b); }
// fmin and fmax return the other operand when one is NaN, so min(NaN, 2.0f) is 2.0f. The integer
// overloads use std::min and std::max instead.
inline float min(float a, float b) { return std::fmin(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline int max(int a, int b) { return std::max(a, b); }
inline unsigned max(unsigned a, unsigned b) { return std::max(a, b); }
inline long max(long a, long b) { return std::max(a, b); }
inline unsigned long max(unsigned long a, unsigned long b) { return std::max(a, b); }
inline long long max(long long a, long long b) { return std::max(a, b); }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return std::max(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }

// Read-only loads and streaming accesses, counted as global traffic.
template <class T>
inline T __ldg(const T* p) {
    // The last argument, false, marks the access as a read; __stcs passes true.
    vantorel::simt::detail::count_global(p, sizeof(T), false);
    return *p;
}
template <class T>
inline T __ldcs(const T* p) {
    vantorel::simt::detail::count_global(p, sizeof(T), false);
    return *p;
}
template <class T>
inline void __stcs(T* p, T v) {
    vantorel::simt::detail::count_global(p, sizeof(T), true);
    *p = v;
}
