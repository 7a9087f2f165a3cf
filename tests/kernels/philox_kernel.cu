#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/philox.cuh"
#include "philox_kernel.h"

namespace vantorel::testing {
namespace {

__global__ void philox_test_kernel(const std::uint32_t* in, std::uint32_t* out, int cases) {
    const int i = threadIdx.x;
    if (i >= cases) return;
    const std::uint32_t* c = in + 6 * i;
    const philox4x32 words = philox4x32_10({c[0], c[1], c[2], c[3]}, c[4], c[5]);
    for (int j = 0; j < 4; ++j) out[4 * i + j] = words.v[j];
}

}  // namespace

void run_philox(const std::uint32_t* in, std::uint32_t* out, int cases) {
    device::launch(philox_test_kernel,
                   {.name = "philox_test_kernel", .grid = {1}, .block = {32}, .on = device::current_stream()}, in,
                   out, cases);
}

}  // namespace vantorel::testing
