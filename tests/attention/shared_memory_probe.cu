#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/attn_common.cuh"
#include "shared_memory_probe.h"

namespace vantorel::testing {
namespace {

__global__ void shared_memory_probe(unsigned char* out) {
    const unsigned bytes = device::dynamic_shared_bytes();
    unsigned char* last = device::dynamic_shared<unsigned char>(bytes - 1, 1);
    *last = 0x5a;
    __syncthreads();
    *out = *last;
}

}  // namespace

const void* shared_memory_probe_kernel() { return reinterpret_cast<const void*>(shared_memory_probe); }

void allow_probe_shared_memory(std::size_t bytes) { attn::allow_shared_memory(shared_memory_probe, bytes); }

void run_shared_memory_probe(std::size_t bytes, unsigned char* out) {
    device::launch(shared_memory_probe,
                   {.name = "shared_memory_probe", .grid = {1}, .block = {1}, .shared_bytes = bytes,
                    .on = device::current_stream()},
                   out);
}

}  // namespace vantorel::testing
