// Indices, barriers, block reductions and atomics.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "simt_kernels.h"

namespace simt_test {
namespace {
using vantorel::device::launch;

__device__ unsigned block_linear() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
__device__ unsigned long long global_linear() {
    const unsigned long long block =
        blockIdx.x + gridDim.x * (blockIdx.y + static_cast<unsigned long long>(gridDim.y) * blockIdx.z);
    return block * (blockDim.x * blockDim.y * blockDim.z) + block_linear();
}

__global__ void indices_kernel(unsigned* out, unsigned* dims) {
    unsigned* o = out + 6 * global_linear();
    o[0] = threadIdx.x, o[1] = threadIdx.y, o[2] = threadIdx.z;
    o[3] = blockIdx.x, o[4] = blockIdx.y, o[5] = blockIdx.z;
    if (global_linear() == 0) {
        dims[0] = blockDim.x, dims[1] = blockDim.y, dims[2] = blockDim.z;
        dims[3] = gridDim.x, dims[4] = gridDim.y, dims[5] = gridDim.z;
    }
}

__global__ void shared_size_kernel(unsigned* out) {
    if (threadIdx.x == 0) *out = vantorel::device::dynamic_shared_bytes();
}

__global__ void barrier_rounds_kernel(int rounds, long long* out) {
    VANTOREL_STATIC_SHARED(long long[1024], slot);
    const unsigned t = block_linear();
    const unsigned n = blockDim.x * blockDim.y * blockDim.z;
    long long acc = 0;
    for (int r = 0; r < rounds; ++r) {
        slot[t] = static_cast<long long>(r) * 1000 + t + blockIdx.x;
        __syncthreads();
        acc += slot[(t + r + 1) % n];
        __syncthreads();
    }
    out[global_linear()] = acc;
}

__global__ void block_reduce_kernel(const int* values, long long* sums, int* odd_count, int* all_odd, int* any_odd) {
    VANTOREL_STATIC_SHARED(long long[256], partial);
    const unsigned t = threadIdx.x;
    const int v = values[blockIdx.x * 256 + t];
    partial[t] = v;
    __syncthreads();
    for (unsigned half = 128; half >= 32; half /= 2) {
        if (t < half) partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t < 32) {
        long long s = partial[t];
        for (int d = 16; d >= 1; d /= 2) s += __shfl_down_sync(0xffffffffu, s, d);
        if (t == 0) sums[blockIdx.x] = s;
    }
    const int odd = v & 1;
    const int count = __syncthreads_count(odd);
    const int all = __syncthreads_and(odd);
    const int any = __syncthreads_or(odd);
    if (t == 255) odd_count[blockIdx.x] = count, all_odd[blockIdx.x] = all, any_odd[blockIdx.x] = any;
}

// Every thread reads its static shared words before anything in the block
// writes them, then leaves its block index there for the next block.
struct mixed_words {
    float f;
    std::int32_t i;
    __half h;
    std::uint16_t u;
};

__global__ void static_shared_leftovers_kernel(static_shared_reads* out) {
    VANTOREL_STATIC_SHARED(float[32], floats);
    VANTOREL_STATIC_SHARED(std::int32_t[32], ints);
    VANTOREL_STATIC_SHARED(mixed_words, mixed);
    const unsigned t = threadIdx.x;
    static_shared_reads& r = out[blockIdx.x];
    r.floats[t] = __float_as_uint(floats[t]);
    r.ints[t] = ints[t];
    if (t < sizeof mixed) r.mixed[t] = reinterpret_cast<const unsigned char*>(&mixed)[t];
    __syncthreads();
    floats[t] = static_cast<float>(blockIdx.x);
    ints[t] = static_cast<std::int32_t>(blockIdx.x);
    if (t == 0) mixed = {static_cast<float>(blockIdx.x), static_cast<std::int32_t>(blockIdx.x), __float2half_rn(1.0f), 7};
}

// A block total that is never zeroed: 32 atomic adds of 1 onto whatever the
// word held.
__global__ void unzeroed_total_kernel(float* out) {
    VANTOREL_STATIC_SHARED(float, total);
    __syncthreads();
    atomicAdd(&total, 1.0f);
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = total;
}

__global__ void atomics_kernel(atomic_results* out, float* block_shared_sums) {
    VANTOREL_STATIC_SHARED(float, shared_sum);
    const unsigned t = threadIdx.x;
    if (t == 0) shared_sum = 0.0f;
    __syncthreads();
    const unsigned long long id = blockIdx.x * blockDim.x + t;
    atomicAdd(&out->int_sum, static_cast<int>(id % 7));
    atomicAdd(&out->unsigned_sum, 3u);
    atomicAdd(&out->float_sum, 0.5f);
    atomicAdd(&shared_sum, 0.25f);
    // A scrambled, distinct 64-bit key per thread.
    atomicMax(&out->u64_max, (id * 0x9e3779b97f4a7c15ull) ^ (id << 7));
    int old = atomicAdd(&out->cas_sum, 0), assumed;  // a plain read would race with the other blocks
    do {
        assumed = old;
        old = atomicCAS(&out->cas_sum, assumed, assumed + 1);
    } while (old != assumed);
    __syncthreads();
    if (t == 0) block_shared_sums[blockIdx.x] = shared_sum;
}

}  // namespace

void indices(launch_shape s, unsigned* out, unsigned* dims) {
    launch(indices_kernel,
           {.name = "indices",
            .grid = {s.gx, s.gy, s.gz},
            .block = {s.bx, s.by, s.bz},
            .on = vantorel::device::current_stream()},
           out, dims);
}

unsigned dynamic_shared_size(unsigned bytes) {
    static unsigned out;
    out = ~0u;
    launch(shared_size_kernel,
           {.name = "shared_size",
            .grid = {1},
            .block = {32},
            .shared_bytes = bytes,
            .on = vantorel::device::current_stream()},
           &out);
    return out;
}

void barrier_rounds(launch_shape s, int rounds, long long* out) {
    launch(barrier_rounds_kernel,
           {.name = "barrier_rounds",
            .grid = {s.gx, s.gy, s.gz},
            .block = {s.bx, s.by, s.bz},
            .on = vantorel::device::current_stream()},
           rounds, out);
}

void block_reduce(const int* values, unsigned blocks, long long* sums, int* odd_count, int* all_odd, int* any_odd) {
    launch(block_reduce_kernel,
           {.name = "block_reduce", .grid = {blocks}, .block = {256}, .on = vantorel::device::current_stream()}, values,
           sums, odd_count, all_odd, any_odd);
}

void atomics(unsigned blocks, unsigned threads, atomic_results* out, float* block_shared_sums) {
    launch(atomics_kernel,
           {.name = "atomics", .grid = {blocks}, .block = {threads}, .on = vantorel::device::current_stream()}, out,
           block_shared_sums);
}

void static_shared_leftovers(unsigned blocks, static_shared_reads* out) {
    launch(static_shared_leftovers_kernel,
           {.name = "static_shared_leftovers", .grid = {blocks}, .block = {32}, .on = vantorel::device::current_stream()},
           out);
}

void unzeroed_total(unsigned blocks, float* out) {
    launch(unzeroed_total_kernel,
           {.name = "unzeroed_total", .grid = {blocks}, .block = {32}, .on = vantorel::device::current_stream()}, out);
}

}  // namespace simt_test
