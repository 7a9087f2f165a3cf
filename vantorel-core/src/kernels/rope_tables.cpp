#include "kernels/rope_tables.h"

#include <ATen/ops/tensor.h>

#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <vector>

namespace vantorel {
namespace {

constexpr long double pi = std::numbers::pi_v<long double>;

// f_i, in extended precision so that the tables lose nothing to the
// intermediate steps.
long double rope_frequency(const rope_parameters& rope, std::int64_t head_dim, std::int64_t i) {
    const auto n_rot = static_cast<std::int64_t>(
        std::floor(static_cast<double>(head_dim) * rope.partial_rotary_factor * 0.5));
    if (i >= n_rot) return 0;
    // Divided by the full head_dim: a partial rotation keeps the frequencies
    // of the first pairs of a fully rotated head.
    const long double f = std::pow(static_cast<long double>(rope.theta),
                                   static_cast<long double>(-2 * i) / static_cast<long double>(head_dim));
    if (!rope.llama3_scaling) return f;

    const llama3_rope_scaling& s = *rope.llama3_scaling;
    const long double wavelength = 2 * pi / f;
    const long double context = s.original_max_position_embeddings;
    if (context / s.high_freq_factor > wavelength) return f;
    if (wavelength > context / s.low_freq_factor) return f / s.factor;
    const long double blend = (context / wavelength - s.low_freq_factor) /
                              static_cast<long double>(s.high_freq_factor - s.low_freq_factor);
    return (1 - blend) * f / s.factor + blend * f;
}

std::int64_t fixed_point_turns_per_position(long double f) {
    // Ties to even under the default rounding mode; 2^63 and above keep their
    // unsigned value, so the bits, not the signed value, are what counts.
    const long double turns = std::nearbyint(std::ldexp(f / (2 * pi), 64));
    return std::bit_cast<std::int64_t>(static_cast<std::uint64_t>(turns));
}

double quadrants_per_position(long double f) { return static_cast<double>(f * 2 / pi); }

// A cache key that compares the parameters' bit patterns, so its order stays
// strict whatever the values (a NaN compares unordered with everything).
struct table_key {
    std::array<std::uint64_t, 6> rope;
    bool scaled;
    std::int64_t head_dim;
    std::int8_t device_index;

    table_key(const rope_parameters& r, std::int64_t head_dim, std::int8_t device_index)
        : rope{}, scaled(r.llama3_scaling.has_value()), head_dim(head_dim), device_index(device_index) {
        const llama3_rope_scaling s = r.llama3_scaling.value_or(llama3_rope_scaling{});
        const double values[] = {r.theta, r.partial_rotary_factor, s.factor, s.low_freq_factor, s.high_freq_factor,
                                 s.original_max_position_embeddings};
        for (std::size_t i = 0; i < rope.size(); ++i) rope[i] = std::bit_cast<std::uint64_t>(values[i]);
    }
    friend auto operator<=>(const table_key&, const table_key&) = default;
};

template <class Element, Element (*convert)(long double)>
const at::Tensor& rope_frequency_table(const rope_parameters& rope, std::int64_t head_dim,
                                       c10::Device device, c10::ScalarType type) {
    // Never destroyed: callers keep references to the tables until exit.
    static auto* const cache = new std::map<table_key, at::Tensor>();
    static std::mutex guard;

    // Held across the build and the copy, so each key is built exactly once.
    std::lock_guard lock(guard);
    table_key k(rope, head_dim, static_cast<std::int8_t>(device.index()));
    if (auto found = cache->find(k); found != cache->end()) return found->second;

    std::vector<Element> host(head_dim / 2);
    for (std::size_t i = 0; i < host.size(); ++i)
        host[i] = convert(rope_frequency(rope, head_dim, static_cast<std::int64_t>(i)));
    at::Tensor table = at::tensor(c10::ArrayRef<Element>(host), at::dtype(type)).to(device);
    return cache->emplace(std::move(k), std::move(table)).first->second;
}

}  // namespace

const at::Tensor& rope_turns_per_position(const rope_parameters& rope, std::int64_t head_dim,
                                          c10::Device device) {
    return rope_frequency_table<std::int64_t, fixed_point_turns_per_position>(rope, head_dim, device,
                                                                              at::kLong);
}

const at::Tensor& rope_quadrants_per_position(const rope_parameters& rope, std::int64_t head_dim,
                                              c10::Device device) {
    return rope_frequency_table<double, quadrants_per_position>(rope, head_dim, device, at::kDouble);
}

}  // namespace vantorel
