// The rotary frequency tables against a float64 computation of the frequency
// rule, and their process-wide caches.
#include "kernels/rope_tables.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

constexpr double pi = std::numbers::pi;
// Every table here is requested for this index-less CPU device; only one test passes
// `c10::Device(c10::kCPU, 0)`, and it uses that to show the device as given is part of the key.
const c10::Device cpu(c10::kCPU);

// f_i for every pair, from the definition, in float64.
at::Tensor reference_frequencies(const rope_parameters& rope, std::int64_t head_dim) {
    // One table element per pair, so an odd head_dim drops its last channel: head_dim 7 gives 3
    // pairs, as EdgeSizes expects.
    const std::int64_t half = head_dim / 2;
    // n_rot counts the rotated pairs, floor(head_dim * factor / 2): head_dim 10 with factor 0.3
    // gives 1.5, which floors to 1, so only pair 0 rotates.
    const auto n_rot = static_cast<std::int64_t>(std::floor(head_dim * rope.partial_rotary_factor * 0.5));
    const at::Tensor i = at::arange(half, at::kDouble);
    // The exponent divides by the full head_dim, not by the rotated width, so partial rotation
    // does not stretch the rotated pairs' frequencies.
    at::Tensor f = at::pow(at::scalar_tensor(rope.theta, at::kDouble), -2.0 * i / static_cast<double>(head_dim));
    if (rope.llama3_scaling) {
        const llama3_rope_scaling& s = *rope.llama3_scaling;
        const double L = s.original_max_position_embeddings;
        // w is each pair's wavelength in positions; the three bands below are chosen by comparing
        // it with L / high_freq_factor and L / low_freq_factor.
        const at::Tensor w = 2 * pi / f;
        // blend runs from 1 at w = L / high to 0 at w = L / low. With L 8192, low 1 and high 4, it
        // is 1 at w 2048 and 0 at w 8192, and (8192/w - 1)/3 in between.
        const at::Tensor blend = (L / w - s.low_freq_factor) / (s.high_freq_factor - s.low_freq_factor);
        const at::Tensor blended = (1 - blend) * f / s.factor + blend * f;
        // Short wavelengths keep f. Long ones get f / factor. The middle band interpolates between
        // the two, so the bands meet without a jump.
        f = at::where(w < L / s.high_freq_factor, f, at::where(w > L / s.low_freq_factor, f / s.factor, blended));
    }
    // The zeroing comes after the scaling, so a pair past n_rot is exactly 0 whatever the bands
    // did to it.
    return at::where(i < static_cast<double>(n_rot), f, at::zeros_like(f));
}

// The turns table's elements as unsigned values, in float64.
at::Tensor unsigned_turns(const at::Tensor& turns) {
    const at::Tensor t = turns.to(at::kDouble);
    // The turns table holds unsigned fractions of a turn scaled by 2^64 in int64 storage. A
    // negative element stands for a value at or above 2^63, and adding 2^64 recovers it.
    return at::where(turns < 0, t + std::ldexp(1.0, 64), t);
}

void expect_tables_follow_the_rule(const rope_parameters& rope, std::int64_t head_dim) {
    const at::Tensor f = reference_frequencies(rope, head_dim);
    // Both tables come back by reference from the process-wide caches, so the test holds no copy
    // of its own.
    const at::Tensor& quadrants = rope_quadrants_per_position(rope, head_dim, cpu);
    const at::Tensor& turns = rope_turns_per_position(rope, head_dim, cpu);
    // Quadrants are float64 and turns are int64, and both have one element per pair, as the
    // reference does.
    ASSERT_EQ(quadrants.scalar_type(), at::kDouble);
    ASSERT_EQ(turns.scalar_type(), at::kLong);
    ASSERT_EQ(quadrants.sizes(), f.sizes());
    ASSERT_EQ(turns.sizes(), f.sizes());
    // Quadrants are the frequency in quarter turns per position. The absolute tolerance of 0 makes
    // a zero reference demand an exact zero.
    EXPECT_TRUE(at::allclose(quadrants, f * (2 / pi), 1e-14, 0)) << quadrants - f * (2 / pi);
    // Within the rounding to an integer.
    EXPECT_TRUE(at::allclose(unsigned_turns(turns), f / (2 * pi) * std::ldexp(1.0, 64), 1e-14, 1.0));
    // A pair that does not rotate is exactly 0 in both.
    EXPECT_TRUE(at::equal(quadrants == 0, f == 0));
    // An exact 0 in turns also means a zero frequency rounds to 0 and not to some tiny count of
    // turns.
    EXPECT_TRUE(at::equal(turns == 0, f == 0));
}

// The cases are two thetas, two partial factors, a single rotated pair and head_dim 2, where the
// only pair has f_0 = 1.
TEST(RopeTables, FollowTheFrequencyRule) {
    expect_tables_follow_the_rule({.theta = 10000.0}, 128);
    expect_tables_follow_the_rule({.theta = 1000000.0}, 256);
    expect_tables_follow_the_rule({.theta = 10000.0, .partial_rotary_factor = 0.25}, 64);
    expect_tables_follow_the_rule({.theta = 10000.0, .partial_rotary_factor = 0.3}, 10);  // n_rot = 1
    expect_tables_follow_the_rule({.theta = 10000.0}, 2);
}

TEST(RopeTables, LlamaThreeScalingCoversAllThreeBands) {
    const rope_parameters rope{.theta = 500000.0,
                               .llama3_scaling = llama3_rope_scaling{.factor = 8.0,
                                                                     .low_freq_factor = 1.0,
                                                                     .high_freq_factor = 4.0,
                                                                     .original_max_position_embeddings = 8192.0}};
    // Every band occurs among the 64 pairs.
    const at::Tensor w = 2 * pi / reference_frequencies({.theta = 500000.0}, 128);
    // These count bands on the unscaled wavelengths with L 8192 and factors 1 and 4: below 2048,
    // above 8192, and the middle.
    EXPECT_GT((w < 8192.0 / 4).sum().item<std::int64_t>(), 0);
    EXPECT_GT((w > 8192.0).sum().item<std::int64_t>(), 0);
    EXPECT_GT(((w >= 8192.0 / 4) & (w <= 8192.0)).sum().item<std::int64_t>(), 0);
    expect_tables_follow_the_rule(rope, 128);

    rope_parameters partial = rope;
    // Partial rotation is combined with scaling: the bands apply to the full head's frequencies,
    // and pairs from n_rot = 32 on are then zeroed.
    partial.partial_rotary_factor = 0.5;
    expect_tables_follow_the_rule(partial, 128);
}

TEST(RopeTables, PartialRotationKeepsTheFullHeadsFrequencies) {
    const double theta = 10000.0;
    // head_dim 8 with factor 0.5 gives 4 pairs, of which n_rot = floor(8 * 0.5 / 2) = 2 rotate.
    const at::Tensor& quadrants = rope_quadrants_per_position({.theta = theta, .partial_rotary_factor = 0.5}, 8, cpu);
    ASSERT_EQ(quadrants.numel(), 4);
    const auto q = quadrants.accessor<double, 1>();
    // Pair 0 has theta^0 = 1 for any theta, which is 2/pi quarter turns.
    EXPECT_DOUBLE_EQ(q[0], 2 / pi);
    EXPECT_DOUBLE_EQ(q[1], std::pow(theta, -2.0 / 8) * 2 / pi);  // not theta^(-2/4)
    // Pairs 2 and 3 lie past n_rot and must be exactly zero.
    EXPECT_EQ(q[2], 0.0);
    EXPECT_EQ(q[3], 0.0);
}

TEST(RopeTables, TurnsAreTheNearestUnsignedIntegerWithTiesToEven) {
    // f_0 = 1 for any theta: 2^64 / 2pi = ...226.4962 is 226.5 in extended
    // precision, which ties to even.
    const at::Tensor& turns = rope_turns_per_position({.theta = 10000.0}, 64, cpu);
    // The int64 element is cast to uint64 so the value is compared as the unsigned count it stands
    // for.
    EXPECT_EQ(static_cast<std::uint64_t>(turns[0].item<std::int64_t>()), 2935890503282001226ull);
    EXPECT_EQ(rope_quadrants_per_position({.theta = 10000.0}, 64, cpu)[0].item<double>(),
              2 * std::numbers::inv_pi);

    // theta 1/16, head_dim 4: f_1 = 4, so 2^64 * 4 / 2pi = 2^65 / pi lies above
    // 2^63 and keeps its full unsigned value.
    const at::Tensor& high = rope_turns_per_position({.theta = 0.0625}, 4, cpu);
    EXPECT_EQ(static_cast<std::uint64_t>(high[1].item<std::int64_t>()), 11743562013128004906ull);
}

// The caches compare the parameters' bits, so a NaN is a key of its own:
// it neither finds another key's table nor hides the keys that come later.
TEST(RopeTables, ANanKeyPoisonsNoOtherKey) {
    // Each bad key puts the NaN in a different field: theta, partial_rotary_factor, and a field
    // inside the optional Llama 3 scaling.
    const double nan = std::nan("");
    // This key is cached before any NaN key exists, so the later lookup shows the NaN insertions
    // left it reachable.
    const at::Tensor* before = &rope_turns_per_position({.theta = 12345.0}, 60, cpu);
    const rope_parameters bad[] = {
        {.theta = nan},
        {.theta = 12345.0, .partial_rotary_factor = nan},
        {.theta = 12345.0,
         .llama3_scaling = llama3_rope_scaling{.factor = nan, .low_freq_factor = 1, .high_freq_factor = 4,
                                               .original_max_position_embeddings = 64}},
    };
    std::vector<const at::Tensor*> seen{before};
    for (const rope_parameters& r : bad) {
        // Each NaN key must get a new table, distinct from every table seen so far.
        const at::Tensor* table = &rope_turns_per_position(r, 60, cpu);
        for (const at::Tensor* other : seen) EXPECT_NE(table, other);
        // A second lookup returns the same address only if the cache matches the NaN key to
        // itself.
        EXPECT_EQ(&rope_turns_per_position(r, 60, cpu), table);
        seen.push_back(table);
    }
    // The key inserted before the NaN keys still finds its original table.
    EXPECT_EQ(&rope_turns_per_position({.theta = 12345.0}, 60, cpu), before);
    // Keys added after the NaNs must still be built correctly and get tables of their own.
    for (const double theta : {10000.0, 500000.0}) {
        SCOPED_TRACE(theta);
        expect_tables_follow_the_rule({.theta = theta}, 60);
        for (const at::Tensor* other : seen) EXPECT_NE(&rope_turns_per_position({.theta = theta}, 60, cpu), other);
    }
}

TEST(RopeTables, EqualKeysShareOneTableAndEveryFieldSeparatesKeys) {
    const rope_parameters base{.theta = 20000.0,
                               .llama3_scaling = llama3_rope_scaling{.factor = 8.0,
                                                                     .low_freq_factor = 1.0,
                                                                     .high_freq_factor = 4.0,
                                                                     .original_max_position_embeddings = 8192.0}};
    const at::Tensor* first = &rope_turns_per_position(base, 64, cpu);
    // A separate object with equal fields finds the first table, so keys compare by their fields
    // and not by the object's address.
    EXPECT_EQ(&rope_turns_per_position(rope_parameters(base), 64, cpu), first);

    // The quadrants cache, another head_dim and a device with an explicit index 0 must each give a
    // table apart from `first`.
    std::vector<const at::Tensor*> others{&rope_quadrants_per_position(base, 64, cpu),
                                          &rope_turns_per_position(base, 32, cpu),
                                          &rope_turns_per_position(base, 64, c10::Device(c10::kCPU, 0))};
    // `vary` copies `base`, changes one field, and records the turns table that the changed key
    // gets.
    auto vary = [&](auto change) {
        rope_parameters r = base;
        change(r);
        others.push_back(&rope_turns_per_position(r, 64, cpu));
    };
    vary([](rope_parameters& r) { r.theta = 20001.0; });
    vary([](rope_parameters& r) { r.partial_rotary_factor = 0.5; });
    vary([](rope_parameters& r) { r.llama3_scaling.reset(); });
    vary([](rope_parameters& r) { r.llama3_scaling->factor = 4.0; });
    vary([](rope_parameters& r) { r.llama3_scaling->low_freq_factor = 2.0; });
    vary([](rope_parameters& r) { r.llama3_scaling->high_freq_factor = 2.0; });
    vary([](rope_parameters& r) { r.llama3_scaling->original_max_position_embeddings = 4096.0; });
    // All 10 collected tables must differ from `first` and from each other, so no two keys share
    // an entry.
    for (std::size_t a = 0; a < others.size(); ++a) {
        EXPECT_NE(others[a], first) << a;
        for (std::size_t b = a + 1; b < others.size(); ++b) EXPECT_NE(others[a], others[b]) << a << " " << b;
    }
    // The scaled table still differs from the unscaled one where the bands bite.
    EXPECT_FALSE(at::equal(*first, *others[5]));
}

// 16 threads pass a barrier together and race to build one new key; every one of them must receive
// the same table address.
TEST(RopeTables, ManyThreadsGetTheSameTable) {
    constexpr int n = 16;
    for (int kind = 0; kind < 2; ++kind) {
        // The theta differs per kind, so each pass asks for a key that no earlier request in this
        // test has built.
        const rope_parameters rope{.theta = 31337.0 + kind};
        std::barrier start(n);
        std::vector<const at::Tensor*> seen(n);
        std::vector<std::jthread> threads;
        for (int t = 0; t < n; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                seen[t] = kind == 0 ? &rope_turns_per_position(rope, 128, cpu)
                                    : &rope_quadrants_per_position(rope, 128, cpu);
            });
        }
        // Clearing the jthreads joins them, so `seen` is complete before it is checked.
        threads.clear();
        for (int t = 1; t < n; ++t) EXPECT_EQ(seen[t], seen[0]);
        // head_dim 128 gives 128 / 2 = 64 pairs.
        EXPECT_EQ(seen[0]->numel(), 64);
    }
}

TEST(RopeTables, EdgeSizes) {
    EXPECT_EQ(rope_turns_per_position({.theta = 10000.0}, 0, cpu).numel(), 0);
    EXPECT_EQ(rope_turns_per_position({.theta = 10000.0}, 1, cpu).numel(), 0);
    EXPECT_EQ(rope_quadrants_per_position({.theta = 10000.0}, 7, cpu).numel(), 3);
    // head_dim -4 makes -2 pairs. The size reaches a std::vector, which throws std::length_error,
    // and the test pins that library message.
    try {
        rope_turns_per_position({.theta = 10000.0}, -4, cpu);
        ADD_FAILURE() << "a negative head_dim built a table";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
    }
    // Nothing was inserted, so the same call fails again.
    EXPECT_THROW(rope_turns_per_position({.theta = 10000.0}, -4, cpu), std::length_error);
}

}  // namespace
}  // namespace vantorel
