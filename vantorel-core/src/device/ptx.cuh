#pragma once
// The device functions that hold inline PTX on cuda, each with its emulated
// twin on host: tensor-core multiply, ldmatrix, cp.async and the fast math
// instructions. Everything else in a kernel is ordinary CUDA C++.
#include "device/kernel.cuh"

#include <cstdint>

#if !defined(__CUDACC__)
#include <cmath>

#include "simt/tensor_core.h"
#endif

namespace vantorel::ptx {

// mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 (and the f16 form):
// d = a * b + c over the warp's fragments, float accumulation. d may be c.
// Per lane l (g = l / 4, t = l % 4), each register holding two elements with
// the lower index in its lower 16 bits:
//   a[0] A(g, 2t..2t+1)   a[1] A(g+8, 2t..2t+1)   a[2] A(g, 2t+8..2t+9)   a[3] A(g+8, 2t+8..2t+9)
//   b[0] B(2t..2t+1, g)   b[1] B(2t+8..2t+9, g)
//   c[0], c[1] C(g, 2t), C(g, 2t+1)   c[2], c[3] C(g+8, 2t), C(g+8, 2t+1)
__device__ __forceinline__ void mma_m16n8k16_bf16(float (&d)[4], const std::uint32_t (&a)[4],
                                                  const std::uint32_t (&b)[2], const float (&c)[4]) {
#if defined(__CUDACC__)
    asm volatile(
        "mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
        "{%10,%11,%12,%13};\n"
        : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]), "f"(c[3]));
#else
    simt::mma_m16n8k16(true, d, a, b, c);
#endif
}

__device__ __forceinline__ void mma_m16n8k16_f16(float (&d)[4], const std::uint32_t (&a)[4],
                                                 const std::uint32_t (&b)[2], const float (&c)[4]) {
#if defined(__CUDACC__)
    asm volatile(
        "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
        "{%10,%11,%12,%13};\n"
        : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]), "f"(c[3]));
#else
    simt::mma_m16n8k16(false, d, a, b, c);
#endif
}

#if defined(__CUDACC__)
__device__ __forceinline__ unsigned shared_address(const void* p) {
    return static_cast<unsigned>(__cvta_generic_to_shared(p));
}
#endif

// ldmatrix.sync.aligned.m8n8.x{1,2,4}[.trans].shared.b16. Lanes 8i..8i+7 give
// the 16-byte aligned shared-memory rows of matrix i (x1: lanes 0-7, x2:
// 0-15); lane l receives in r[i] row l / 4, columns 2 (l % 4) and +1 of
// matrix i, or with .trans column l / 4, rows 2 (l % 4) and +1.
__device__ __forceinline__ void ldmatrix_x1(std::uint32_t& r, const void* row) {
#if defined(__CUDACC__)
    asm volatile("ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%0}, [%1];\n" : "=r"(r) : "r"(shared_address(row)));
#else
    simt::ldmatrix(1, false, &r, row);
#endif
}
__device__ __forceinline__ void ldmatrix_x2(std::uint32_t (&r)[2], const void* row) {
#if defined(__CUDACC__)
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0,%1}, [%2];\n"
                 : "=r"(r[0]), "=r"(r[1])
                 : "r"(shared_address(row)));
#else
    simt::ldmatrix(2, false, r, row);
#endif
}
__device__ __forceinline__ void ldmatrix_x4(std::uint32_t (&r)[4], const void* row) {
#if defined(__CUDACC__)
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0,%1,%2,%3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                 : "r"(shared_address(row)));
#else
    simt::ldmatrix(4, false, r, row);
#endif
}
__device__ __forceinline__ void ldmatrix_x1_trans(std::uint32_t& r, const void* row) {
#if defined(__CUDACC__)
    asm volatile("ldmatrix.sync.aligned.m8n8.x1.trans.shared.b16 {%0}, [%1];\n" : "=r"(r) : "r"(shared_address(row)));
#else
    simt::ldmatrix(1, true, &r, row);
#endif
}
__device__ __forceinline__ void ldmatrix_x2_trans(std::uint32_t (&r)[2], const void* row) {
#if defined(__CUDACC__)
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0,%1}, [%2];\n"
                 : "=r"(r[0]), "=r"(r[1])
                 : "r"(shared_address(row)));
#else
    simt::ldmatrix(2, true, r, row);
#endif
}
__device__ __forceinline__ void ldmatrix_x4_trans(std::uint32_t (&r)[4], const void* row) {
#if defined(__CUDACC__)
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0,%1,%2,%3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                 : "r"(shared_address(row)));
#else
    simt::ldmatrix(4, true, r, row);
#endif
}

// cp.async of Bytes (4, 8 or 16) from global to shared memory; only the first
// src_bytes are read, the rest of the destination is zero-filled (0: nothing
// is read, src may be any address). The copy lands at a wait_group that
// covers its group: on host exactly then, so a missing wait reads stale data.
template <int Bytes>
__device__ __forceinline__ void cp_async(void* shared_dst, const void* global_src, int src_bytes = Bytes) {
    static_assert(Bytes == 4 || Bytes == 8 || Bytes == 16, "cp.async copies 4, 8 or 16 bytes");
#if defined(__CUDACC__)
    if constexpr (Bytes == 16)
        asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;\n" ::"r"(shared_address(shared_dst)),
                     "l"(global_src), "r"(src_bytes)
                     : "memory");
    else
        asm volatile("cp.async.ca.shared.global [%0], [%1], %2, %3;\n" ::"r"(shared_address(shared_dst)),
                     "l"(global_src), "n"(Bytes), "r"(src_bytes)
                     : "memory");
#else
    simt::async_copy(shared_dst, global_src, Bytes, src_bytes);
#endif
}

// Closes the calling thread's open group of copies (an empty group is fine).
__device__ __forceinline__ void cp_async_commit_group() {
#if defined(__CUDACC__)
    asm volatile("cp.async.commit_group;\n" ::: "memory");
#else
    simt::async_commit_group();
#endif
}

// Waits until at most N of the thread's newest committed groups are pending.
// Other threads see the data only after a barrier.
template <int N>
__device__ __forceinline__ void cp_async_wait_group() {
#if defined(__CUDACC__)
    asm volatile("cp.async.wait_group %0;\n" ::"n"(N) : "memory");
#else
    simt::async_wait_group(N);
#endif
}

__device__ __forceinline__ void cp_async_wait_all() {
#if defined(__CUDACC__)
    asm volatile("cp.async.wait_all;\n" ::: "memory");
#else
    simt::async_commit_group();
    simt::async_wait_group(0);
#endif
}

// Fast approximations: 2^x, log2 x, sin x, cos x, 1/sqrt x, tanh x. The
// host twins are accurate, so tests of them need the GPU's tolerances.
__device__ __forceinline__ float ex2_approx(float x) {
#if defined(__CUDACC__)
    float y;
    asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return std::exp2(x);
#endif
}
__device__ __forceinline__ float lg2_approx(float x) {
#if defined(__CUDACC__)
    float y;
    asm("lg2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return std::log2(x);
#endif
}
__device__ __forceinline__ float sin_approx(float x) {
#if defined(__CUDACC__)
    float y;
    asm("sin.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return std::sin(x);
#endif
}
__device__ __forceinline__ float cos_approx(float x) {
#if defined(__CUDACC__)
    float y;
    asm("cos.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return std::cos(x);
#endif
}
__device__ __forceinline__ float rsqrt_approx(float x) {
#if defined(__CUDACC__)
    float y;
    asm("rsqrt.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return 1.0f / std::sqrt(x);
#endif
}
__device__ __forceinline__ float tanh_approx(float x) {
#if defined(__CUDACC__)
    float y;
    asm("tanh.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return std::tanh(x);
#endif
}

// Correctly rounded reciprocal (rcp.rn.f32): exact on both backends.
__device__ __forceinline__ float rcp_rn(float x) {
#if defined(__CUDACC__)
    float y;
    asm("rcp.rn.f32 %0, %1;" : "=f"(y) : "f"(x));
    return y;
#else
    return 1.0f / x;
#endif
}

}  // namespace vantorel::ptx
