// cp.async: visibility only after the wait, zero fill, and group accounting.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "device/ptx.cuh"
#include "simt_kernels.h"

namespace simt_test {
namespace {
using vantorel::device::launch;
namespace ptx = vantorel::ptx;

constexpr float stale = -1.0f;

__global__ void visibility_kernel(const float* src, bool wait, float* seen) {
    float* buf = vantorel::device::dynamic_shared<float>(0, 32);
    const unsigned t = threadIdx.x;
    buf[t] = stale;
    __syncthreads();
    ptx::cp_async<4>(&buf[t], &src[t]);
    ptx::cp_async_commit_group();
    if (wait) ptx::cp_async_wait_group<0>();
    __syncthreads();
    seen[t] = buf[(t + 1) % 32];
}

template <int Bytes>
__global__ void zero_fill_kernel(const std::uint8_t* src, std::uint8_t* dst) {
    std::uint8_t* buf = vantorel::device::dynamic_shared<std::uint8_t>(0, 32 * Bytes);
    const unsigned t = threadIdx.x;
    for (int i = 0; i < Bytes; ++i) buf[t * Bytes + i] = 0xab;
    const int src_bytes = static_cast<int>(t % (Bytes + 1));
    ptx::cp_async<Bytes>(buf + t * Bytes, src + t * Bytes, src_bytes);
    ptx::cp_async_wait_all();
    for (int i = 0; i < Bytes; ++i) dst[t * Bytes + i] = buf[t * Bytes + i];
}

__global__ void groups_kernel(const float* first, const float* second, float* after_one, float* after_zero) {
    float* a = vantorel::device::dynamic_shared<float>(0, 32);
    float* b = vantorel::device::dynamic_shared<float>(32 * sizeof(float), 32);
    const unsigned t = threadIdx.x;
    a[t] = stale, b[t] = stale;
    ptx::cp_async<4>(&a[t], &first[t]);
    ptx::cp_async_commit_group();
    ptx::cp_async<4>(&b[t], &second[t]);
    ptx::cp_async_commit_group();
    ptx::cp_async_wait_group<1>();
    after_one[2 * t] = a[t], after_one[2 * t + 1] = b[t];
    ptx::cp_async_wait_group<0>();
    after_zero[2 * t] = a[t], after_zero[2 * t + 1] = b[t];
}

}  // namespace

void async_copy_visibility(const float* src, bool wait, float* seen) {
    launch(visibility_kernel,
           {.name = "cp_async_visibility",
            .grid = {1},
            .block = {32},
            .shared_bytes = 32 * sizeof(float),
            .on = vantorel::device::current_stream()},
           src, wait, seen);
}

void async_copy_zero_fill(int bytes, const std::uint8_t* src, std::uint8_t* dst) {
    const vantorel::device::launch_config config{.name = "cp_async_zero_fill",
                                                 .grid = {1},
                                                 .block = {32},
                                                 .shared_bytes = 32 * static_cast<std::size_t>(bytes),
                                                 .on = vantorel::device::current_stream()};
    if (bytes == 4) launch(zero_fill_kernel<4>, config, src, dst);
    if (bytes == 8) launch(zero_fill_kernel<8>, config, src, dst);
    if (bytes == 16) launch(zero_fill_kernel<16>, config, src, dst);
}

void async_copy_groups(const float* first, const float* second, float* after_one, float* after_zero) {
    launch(groups_kernel,
           {.name = "cp_async_groups",
            .grid = {1},
            .block = {32},
            .shared_bytes = 64 * sizeof(float),
            .on = vantorel::device::current_stream()},
           first, second, after_one, after_zero);
}

}  // namespace simt_test
