// Warp collectives: shuffles, votes, matches and warp reductions.
#include "device/kernel.cuh"
#include "device/launch.cuh"
#include "simt_kernels.h"

namespace simt_test {
namespace {
using vantorel::device::launch;

template <class T>
__global__ void shuffle_kernel(const T* in, T* out, shuffle_kind kind, int arg, int width) {
    const unsigned t = threadIdx.x;
    const T v = in[t];
    T r;
    switch (kind) {
        case shuffle_kind::idx:
            r = __shfl_sync(0xffffffffu, v, arg, width);
            break;
        case shuffle_kind::up:
            r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(arg), width);
            break;
        case shuffle_kind::down:
            r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(arg), width);
            break;
        default:
            r = __shfl_xor_sync(0xffffffffu, v, arg, width);
            break;
    }
    out[t] = r;
}

__global__ void vote_kernel(const int* predicate, const unsigned* keys, vote_results* out) {
    const unsigned t = threadIdx.x;
    const int p = predicate[t];
    out->ballot[t] = __ballot_sync(0xffffffffu, p);
    out->all[t] = __all_sync(0xffffffffu, p);
    out->any[t] = __any_sync(0xffffffffu, p);
    if ((t & 31) < 16)
        out->half_ballot[t] = __ballot_sync(0x0000ffffu, p);
    else
        out->half_ballot[t] = __ballot_sync(0xffff0000u, p);
    __syncwarp();
    out->match[t] = __match_any_sync(0xffffffffu, keys[t]);
    out->sum[t] = __reduce_add_sync(0xffffffffu, keys[t]);
}

// The two half-warps take different branches, each with its own mask.
__global__ void divergent_groups_kernel(const std::uint32_t* in, std::uint32_t* out) {
    const unsigned lane = threadIdx.x;
    const std::uint32_t v = in[lane];
    if (lane < 16) {
        out[lane] = __shfl_xor_sync(0x0000ffffu, v, 1);
        __syncwarp(0x0000ffffu);
        out[32 + lane] = __shfl_down_sync(0x0000ffffu, v, 8);  // lanes 8..15 read outside the group
    } else {
        __syncwarp(0xffff0000u);
        out[lane] = __shfl_down_sync(0xffff0000u, v, 2);
        out[32 + lane] = __shfl_sync(0xffff0000u, v, 31);
    }
}

__global__ void shuffle_after_exit_kernel(std::uint32_t* out) {
    const unsigned t = threadIdx.x;
    if (t >= 16) return;
    out[t] = __shfl_xor_sync(0xffffffffu, t * 10, 1);
}

}  // namespace

void shuffle32(const std::uint32_t* in, std::uint32_t* out, shuffle_kind kind, int arg, int width, unsigned threads) {
    launch(shuffle_kernel<std::uint32_t>,
           {.name = "shuffle32", .grid = {1}, .block = {threads}, .on = vantorel::device::current_stream()}, in, out,
           kind, arg, width);
}

void shuffle64(const std::uint64_t* in, std::uint64_t* out, shuffle_kind kind, int arg, int width, unsigned threads) {
    launch(shuffle_kernel<std::uint64_t>,
           {.name = "shuffle64", .grid = {1}, .block = {threads}, .on = vantorel::device::current_stream()}, in, out,
           kind, arg, width);
}

void votes(const int* predicate, const unsigned* keys, vote_results* out) {
    launch(vote_kernel, {.name = "votes", .grid = {1}, .block = {64}, .on = vantorel::device::current_stream()},
           predicate, keys, out);
}

void divergent_groups(const std::uint32_t* in, std::uint32_t* out) {
    launch(divergent_groups_kernel,
           {.name = "divergent_groups", .grid = {1}, .block = {32}, .on = vantorel::device::current_stream()}, in, out);
}

void shuffle_after_exit(std::uint32_t* out) {
    launch(shuffle_after_exit_kernel,
           {.name = "shuffle_after_exit", .grid = {1}, .block = {32}, .on = vantorel::device::current_stream()}, out);
}

}  // namespace simt_test
