#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/element_access.cuh"
#include "kernels/gumbel_race_launch.h"
#include "kernels/philox.cuh"

namespace vantorel {
namespace {

// The race value of id v with score s: larger scores win, and among equal
// scores the smaller id. The score's bits are mapped so that unsigned order
// is float order.
__device__ inline unsigned long long race_value(float s, std::uint32_t v) {
    const std::uint32_t b = __float_as_uint(s);
    const std::uint32_t ordered = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    return (static_cast<unsigned long long>(ordered) << 32) | (0xFFFFFFFFu - v);
}

// Uniform in (0, 1), never 0 or 1, from the top 23 bits of a Philox word.
__device__ inline float uniform(std::uint32_t bits) {
    return (static_cast<float>(bits >> 9) + 0.5f) * 0x1p-23f;
}

// Block (bx, r) races groups bx * 4096 ... of row r; thread x takes every
// 256th of them. Each warp settles its best with one atomic maximum. `rows`
// is the draws table's row stride, which a launch over a chunk of the rows
// keeps.
template <class T>
__global__ void gumbel_race_kernel(const T* scores, const float* temperatures, const std::int64_t* draws,
                                   std::int64_t rows, std::int64_t vocab, unsigned long long* out) {
    const std::int64_t r = blockIdx.y;
    const float t = temperatures[r];
    const auto key = static_cast<std::uint64_t>(draws[r]);
    const auto counter_high = static_cast<std::uint64_t>(draws[rows + r]);
    const T* row = scores + r * vocab;

    const std::uint64_t groups = (static_cast<std::uint64_t>(vocab) + 3) / 4;
    const std::uint64_t first = static_cast<std::uint64_t>(blockIdx.x) * gumbel_race_groups_per_block;
    const std::uint64_t end = first + gumbel_race_groups_per_block < groups ? first + gumbel_race_groups_per_block
                                                                            : groups;
    unsigned long long best = 0;
    for (std::uint64_t g = first + threadIdx.x; g < end; g += gumbel_race_threads) {
        philox4x32 noise{};
        if (t > 0.0f) {
            noise = philox4x32_10({static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(g >> 32),
                                   static_cast<std::uint32_t>(counter_high),
                                   static_cast<std::uint32_t>(counter_high >> 32)},
                                  static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32));
        }
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t v = 4 * g + i;
            if (v >= static_cast<std::uint64_t>(vocab)) break;
            float s = to_float(__ldg(row + v));
            if (t > 0.0f) s = s / t - logf(-logf(uniform(noise.v[i])));
            const unsigned long long candidate = race_value(s, static_cast<std::uint32_t>(v));
            if (candidate > best) best = candidate;
        }
    }
    for (int offset = 16; offset > 0; offset /= 2) {
        const unsigned long long other = __shfl_down_sync(0xFFFFFFFFu, best, offset);
        if (other > best) best = other;
    }
    if ((threadIdx.x & 31) == 0) atomicMax(out + r, best);
}

}  // namespace

void launch_gumbel_race_kernel(element_type type, const launch_shape& shape, const void* scores,
                               const float* temperatures, const std::int64_t* draws, std::int64_t draw_stride,
                               std::int64_t vocab, std::uint64_t* out) {
    with_element_type(type, [&]<class T>(std::type_identity<T>) {
        static constexpr auto name = device::instance_name("gumbel_race_kernel", element_name<T>);
        device::launch(gumbel_race_kernel<T>,
                       {.name = name.text, .grid = shape.grid, .block = shape.block,
                        .shared_bytes = shape.shared_bytes, .on = device::current_stream()},
                       static_cast<const T*>(scores), temperatures, draws, draw_stride, vocab,
                       reinterpret_cast<unsigned long long*>(out));
    });
}

}  // namespace vantorel
