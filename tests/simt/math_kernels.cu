// Device math and the 16-bit conversions, element by element.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "device/ptx.cuh"
#include "simt_kernels.h"

namespace simt_test {
namespace {
namespace ptx = vantorel::ptx;

__global__ void math_kernel(const float* x, const float* y, const float* z, const unsigned* u, const unsigned* v,
                            std::size_t n, math_results* out) {
    const std::size_t i = blockIdx.x * static_cast<std::size_t>(blockDim.x) + threadIdx.x;
    if (i >= n) return;
    math_results& r = out[i];
    r.ex2 = ptx::ex2_approx(x[i]);
    r.lg2 = ptx::lg2_approx(x[i]);
    r.sin = ptx::sin_approx(x[i]);
    r.cos = ptx::cos_approx(x[i]);
    r.rsqrt = ptx::rsqrt_approx(x[i]);
    r.tanh = ptx::tanh_approx(x[i]);
    r.rcp = ptx::rcp_rn(x[i]);
    r.fmul = __fmul_rn(x[i], y[i]);
    r.fmaf = __fmaf_rn(x[i], y[i], z[i]);
    r.umulhi = __umulhi(u[i], v[i]);
    r.to_bf16 = __bfloat16_as_ushort(__float2bfloat16_rn(x[i]));
    r.to_half = __half_as_ushort(__float2half_rn(x[i]));
    r.from_bf16 = __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(u[i])));
    r.from_half = __half2float(__ushort_as_half(static_cast<unsigned short>(u[i])));
}

__global__ void conversion_kernel(const float* x, const int* in, const double* d, std::size_t n,
                                  conversion_results* out) {
    const std::size_t i = blockIdx.x * static_cast<std::size_t>(blockDim.x) + threadIdx.x;
    if (i >= n) return;
    out[i] = {__float2int_rn(x[i]),  __float2int_rz(x[i]),  __float2int_rd(x[i]),   __float2int_ru(x[i]),
              __float2uint_rn(x[i]), __int2float_rz(in[i]), __double2float_rz(d[i])};
}

}  // namespace

void conversions(const float* x, const int* in, const double* d, std::size_t n, conversion_results* out) {
    const auto blocks = static_cast<unsigned>((n + 255) / 256);
    vantorel::device::launch(
        conversion_kernel,
        {.name = "conversions", .grid = {blocks}, .block = {256}, .on = vantorel::device::current_stream()}, x, in, d,
        n, out);
}

void math(const float* x, const float* y, const float* z, const unsigned* u, const unsigned* v, std::size_t n,
          math_results* out) {
    const auto blocks = static_cast<unsigned>((n + 255) / 256);
    vantorel::device::launch(
        math_kernel, {.name = "math", .grid = {blocks}, .block = {256}, .on = vantorel::device::current_stream()}, x, y,
        z, u, v, n, out);
}

}  // namespace simt_test
