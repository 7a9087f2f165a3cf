// The mixture-of-experts block against a dense float64 loop over all experts,
// and the routing records it dispatches with.
#include "model/gemma4_moe.h"

#include "reference_moe.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vantorel {
namespace {

using testing::reference_moe;

constexpr double eps = 1e-6;

gemma4_layer_weights random_experts(std::int64_t hidden, std::int64_t experts, std::int64_t width,
                                    at::ScalarType dtype, std::uint64_t seed) {
    at::Generator gen = at::detail::createCPUGenerator(seed);
    const auto randn = [&](at::IntArrayRef shape, double scale) {
        return (at::randn(shape, gen, at::kDouble) * scale).to(dtype);
    };
    const auto around_one = [&](at::IntArrayRef shape, double spread) {
        return (1 - spread / 2 + spread * at::rand(shape, gen, at::kDouble)).to(dtype);
    };
    gemma4_layer_weights w;
    w.router_proj = randn({experts, hidden}, 2.0);
    w.router_scale = around_one({hidden}, 0.6);
    w.router_per_expert_scale = around_one({experts}, 1.0);
    w.experts_gate_up_proj = randn({experts, 2 * width, hidden}, 1 / std::sqrt(double(hidden)));
    w.experts_down_proj = randn({experts, hidden, width}, 1 / std::sqrt(double(width)));
    w.pre_feedforward_layernorm_2 = around_one({hidden}, 0.6);
    return w;
}

double relative_error(const at::Tensor& got, const at::Tensor& expected) {
    return (got.to(at::kDouble) - expected).norm().item<double>() / expected.norm().item<double>();
}

struct moe_case {
    const char* what;
    at::ScalarType dtype;
    std::int64_t tokens, hidden, experts, width, top_k;
    // Normwise relative error: float32 roundings of a few short sums; in
    // bfloat16 (u = 2^-8) about eight roundings in a row (norm, gate and up,
    // gelu, product, down, weight, weighted row, sum over k).
    double tolerance;
};

const moe_case moe_cases[] = {
    {"two of four experts", at::kFloat, 9, 16, 4, 16, 2, 1e-5},
    {"one expert", at::kFloat, 9, 16, 4, 16, 1, 1e-5},
    {"every expert", at::kFloat, 5, 16, 4, 16, 4, 1e-5},
    {"one token", at::kFloat, 1, 16, 4, 8, 2, 1e-5},
    {"more experts than tokens choose", at::kFloat, 3, 8, 8, 4, 2, 1e-5},
    {"bfloat16", at::kBFloat16, 9, 16, 4, 16, 2, 8 * std::ldexp(1.0, -8)},
    {"bfloat16, wider", at::kBFloat16, 12, 32, 6, 24, 3, 8 * std::ldexp(1.0, -8)},
};

// The smallest gap, over the tokens, between the logits of the k-th and the
// next most probable expert.
double boundary_gap(const at::Tensor& probs, std::int64_t top_k) {
    if (top_k == probs.size(1)) return INFINITY;
    const at::Tensor sorted = std::get<0>(probs.log().sort(-1, /*descending=*/true));
    return (sorted.select(1, top_k - 1) - sorted.select(1, top_k)).min().item<double>();
}

TEST(Gemma4Moe, MatchesADenseLoopOverAllExperts) {
    std::uint64_t seed = 30;
    for (const moe_case& mc : moe_cases) {
        SCOPED_TRACE(mc.what);
        // A router that keeps every choice clear of rounding: the logits of
        // the k-th and the next expert stand apart by far more than the
        // activation type's error in them (in bfloat16 about 0.05).
        const double margin = mc.dtype == at::kFloat ? 1e-3 : 0.25;
        gemma4_layer_weights w;
        at::Tensor x;
        testing::reference_moe_result expected;
        do {
            ASSERT_LT(seed, 1000u) << "no seed gives a clear router";
            w = random_experts(mc.hidden, mc.experts, mc.width, mc.dtype, ++seed);
            at::Generator gen = at::detail::createCPUGenerator(seed * 7);
            x = (at::randn({mc.tokens, mc.hidden}, gen, at::kDouble) + 0.3).to(mc.dtype);
            expected = reference_moe(x, w, mc.top_k, eps);
        } while (boundary_gap(expected.probs, mc.top_k) < margin);
        const at::Tensor unit = at::ones({mc.hidden}, x.options());

        const at::Tensor y = moe_block(x, w, unit, mc.top_k, eps);
        ASSERT_EQ(y.scalar_type(), mc.dtype);
        ASSERT_EQ(y.sizes(), x.sizes());
        EXPECT_LT(relative_error(y, expected.y), mc.tolerance);

        const moe_routing routing = route_experts(x, w, unit, mc.top_k, eps);
        ASSERT_EQ(routing.weights.scalar_type(), at::kFloat);
        const at::Tensor chosen = at::zeros({mc.tokens, mc.experts}, at::kDouble)
                                      .scatter_(1, routing.expert_ids.view({mc.tokens, mc.top_k}),
                                                routing.weights.to(at::kDouble));
        EXPECT_LT(relative_error(chosen, expected.chosen), mc.dtype == at::kFloat ? 1e-6 : 0.02);
    }
}

// A router that sends the tokens where the test says: expert e's logit is
// 40 times channel e of the normalised input, and the tokens put their mass
// on the channels of their experts, the first one the most.
struct steered {
    gemma4_layer_weights w;
    at::Tensor x;
    at::Tensor unit;
};

steered steer(const std::vector<std::vector<std::int64_t>>& choices, std::int64_t experts) {
    const std::int64_t hidden = 16, width = 16;
    steered s{random_experts(hidden, experts, width, at::kFloat, 5), at::full({std::int64_t(choices.size()), hidden}, 0.1),
              at::ones({hidden})};
    s.w.router_proj = at::zeros({experts, hidden});
    s.w.router_scale = at::ones({hidden});
    for (std::int64_t e = 0; e < experts; ++e) s.w.router_proj[e][e] = 40.0;
    for (std::size_t t = 0; t < choices.size(); ++t)
        for (std::size_t j = 0; j < choices[t].size(); ++j)
            s.x[t][choices[t][j]] = 2.0 - 0.5 * static_cast<double>(j);
    return s;
}

TEST(Gemma4Moe, DispatchIsGroupedByExpertThenTokenThenRank) {
    // Token 0 picks experts 2 then 0, token 1 picks 2 then 3, token 2 picks 3
    // then 0; nobody picks expert 1.
    const steered s = steer({{2, 0}, {2, 3}, {3, 0}}, 4);
    const moe_routing r = route_experts(s.x, s.w, s.unit, 2, eps);
    EXPECT_TRUE(at::equal(r.expert_ids, at::tensor({2, 0, 2, 3, 3, 0}, at::kLong))) << r.expert_ids;
    EXPECT_TRUE(at::equal(r.order, at::tensor({1, 5, 0, 2, 3, 4}, at::kLong))) << r.order;
    EXPECT_TRUE(at::equal(r.token_of_row, at::tensor({0, 2, 0, 1, 1, 2}, at::kLong))) << r.token_of_row;
    EXPECT_EQ(r.offsets.scalar_type(), at::kInt);
    EXPECT_TRUE(at::equal(r.offsets, at::tensor({2, 2, 4, 6}, at::kInt))) << r.offsets;
}

// Many tokens on one expert, in a long run: every row of an expert keeps its
// token order.
TEST(Gemma4Moe, DispatchKeepsTokenOrderWithinAnExpert) {
    std::vector<std::vector<std::int64_t>> choices;
    for (std::int64_t t = 0; t < 40; ++t) choices.push_back({t % 3 == 0 ? 1 : 3});
    const steered s = steer(choices, 4);
    const moe_routing r = route_experts(s.x, s.w, s.unit, 1, eps);
    std::vector<std::int64_t> expected;
    for (const std::int64_t e : {1, 3})
        for (std::int64_t t = 0; t < 40; ++t)
            if (choices[t][0] == e) expected.push_back(t);
    EXPECT_TRUE(at::equal(r.order, at::tensor(expected, at::kLong)));
    EXPECT_TRUE(at::equal(r.offsets, at::tensor({0, 14, 14, 40}, at::kInt))) << r.offsets;
}

TEST(Gemma4Moe, RoutingWeights) {
    const gemma4_layer_weights w = random_experts(16, 4, 16, at::kFloat, 9);
    const at::Tensor x = at::randn({11, 16});
    const at::Tensor unit = at::ones({16});

    // One expert: its scale, whatever the probability.
    const moe_routing single = route_experts(x, w, unit, 1, eps);
    EXPECT_TRUE(at::equal(single.weights.flatten(), w.router_per_expert_scale.index_select(0, single.expert_ids)));

    // Unit scales: the k weights of each token sum to 1.
    gemma4_layer_weights unit_scales = w;
    unit_scales.router_per_expert_scale = at::ones({4});
    const moe_routing two = route_experts(x, unit_scales, unit, 2, eps);
    EXPECT_TRUE(at::allclose(two.weights.sum(1), at::ones({11}), 0, 1e-6));
}

}  // namespace
}  // namespace vantorel
