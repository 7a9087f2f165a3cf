// rope_cuda against a float64 rotation from the definition, its exact cases
// and its argument checks.
#include "kernels/rope.h"

#include "kernel_checks.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vantorel {
namespace {

using testing::expect_message;
using testing::expect_no_launch;

// x [n_heads, seq, head_dim] rotated in float64: pair i turns by f_i * pos.
at::Tensor reference_rope(const at::Tensor& x, const at::Tensor& pos, double theta, std::int64_t n_rot) {
    // The rotation pairs channel i with channel i + half, the two halves of the head, not
    // neighbouring channels.
    const std::int64_t head_dim = x.size(2), half = head_dim / 2;
    const at::Tensor i = at::arange(half, at::kDouble);
    // This is the same frequency rule as the tables without Llama 3 scaling, which none of these
    // tests pass to rope_cuda.
    at::Tensor f = at::pow(at::scalar_tensor(theta, at::kDouble), -2.0 * i / static_cast<double>(head_dim));
    // Pairs at or past n_rot get f 0, so their angle is 0 and cos 1, sin 0 leave them unchanged.
    f = at::where(i < static_cast<double>(n_rot), f, at::zeros_like(f));
    // angle[s][i] = pos[s] * f_i, broadcast over the heads below.
    const at::Tensor angle = pos.to(at::kDouble).unsqueeze(1) * f.unsqueeze(0);  // [seq, half]
    const at::Tensor c = at::cos(angle), s = at::sin(angle);
    const at::Tensor xd = x.to(at::kDouble);
    const at::Tensor x1 = xd.narrow(2, 0, half), x2 = xd.narrow(2, half, half);
    // Each pair is the plane rotation of (x1, x2) by its angle.
    return at::cat({x1 * c - x2 * s, x1 * s + x2 * c}, 2);
}

struct rope_case {
    at::ScalarType type;
    double tolerance;  // absolute, for elements of magnitude about 1
};

// The tolerance grows as the element type coarsens. Double shares float's tolerance because a
// double input passes through float, as the position-zero test shows.
const rope_case rope_cases[] = {
    {at::kDouble, 4e-6}, {at::kFloat, 4e-6}, {at::kHalf, 4e-3}, {at::kBFloat16, 3e-2}};

TEST(Rope, MatchesTheDefinitionForEveryDtype) {
    at::manual_seed(1);
    // The positions include 65537 and a negative one, -3, so the kernel has to handle both signs
    // and large positions.
    const at::Tensor pos = at::tensor({0, 1, 2, 7, 100, 4095, 65537, -3}, at::kLong);
    for (const auto& [type, tolerance] : rope_cases) {
        const at::Tensor x = at::randn({3, pos.numel(), 64}, at::kDouble).to(type);
        const at::Tensor out = rope_cuda(x, pos, {.theta = 10000.0});
        ASSERT_EQ(out.scalar_type(), type);
        ASSERT_EQ(out.sizes(), x.sizes());
        // n_rot 32 is all 64 / 2 pairs: full rotation.
        const at::Tensor expected = reference_rope(x, pos, 10000.0, 32);
        EXPECT_LT((out.to(at::kDouble) - expected).abs().max().item<double>(), tolerance) << type;
    }
}

TEST(Rope, PositionZeroIsTheIdentity) {
    at::manual_seed(2);
    const at::Tensor pos = at::zeros({5}, at::kLong);
    for (const auto& [type, tolerance] : rope_cases) {
        const at::Tensor x = at::randn({2, 5, 16}, at::kDouble).to(type);
        // Exact, apart from the pass through float of a double input.
        EXPECT_TRUE(at::equal(rope_cuda(x, pos, {.theta = 10000.0}), x.to(at::kFloat).to(type))) << type;
    }
}

// These positions sit on both sides of 2^31, outside the int32 range, where the phase has to be
// reduced accurately.
TEST(Rope, PositionsNearTwoToTheThirtyOneMatchAHighPrecisionReference) {
    at::manual_seed(3);
    const std::int64_t p31 = std::int64_t{1} << 31;
    const at::Tensor pos = at::tensor({p31 - 3, p31 - 1, p31, p31 + 1, p31 + 12345, 3 * p31 / 2}, at::kLong);
    const at::Tensor x = at::randn({2, pos.numel(), 128}, at::kFloat);
    const at::Tensor out = rope_cuda(x, pos, {.theta = 10000.0});
    // The float64 reference's own phase error at 2^31 is below 1e-6.
    EXPECT_LT((out.to(at::kDouble) - reference_rope(x, pos, 10000.0, 64)).abs().max().item<double>(), 5e-6);
}

TEST(Rope, PartialRotationLeavesTheOtherPairsUnchanged) {
    at::manual_seed(4);
    const at::Tensor pos = at::tensor({0, 3, 1000, 123456}, at::kLong);
    const at::Tensor x = at::randn({2, 4, 8}, at::kFloat);
    // head_dim 8 with factor 0.5 gives n_rot 2. Pairs 0 and 1 (channels 0 with 4 and 1 with 5)
    // rotate; channels 2, 3, 6 and 7 form the unrotated pairs.
    const at::Tensor out = rope_cuda(x, pos, {.theta = 10000.0, .partial_rotary_factor = 0.5});
    for (int channel : {2, 3, 6, 7}) EXPECT_TRUE(at::equal(out.select(2, channel), x.select(2, channel))) << channel;
    EXPECT_LT((out.to(at::kDouble) - reference_rope(x, pos, 10000.0, 2)).abs().max().item<double>(), 4e-6);
}

TEST(Rope, ExactQuarterTurnsAreExact) {
    // A theta whose pair 1 (head_dim 4) turns by exactly a sixteenth of a turn
    // per position: f_1 = pi / 8 makes the quadrants element 0.25.
    const c10::Device cpu(c10::kCPU);
    auto quadrant_of_pair_1 = [&](double theta) {
        return rope_quadrants_per_position({.theta = theta}, 4, cpu)[1].item<double>();
    };
    // Mathematically f_1 = theta^(-1/2) = pi/8 for theta = (8/pi)^2. Rounding may miss 0.25, so
    // the search steps to adjacent doubles for up to 64 steps, raising theta when the quadrant is
    // too large, since a larger theta lowers f_1.
    double theta = std::pow(8 / std::numbers::pi, 2);
    for (int step = 0; step < 64 && quadrant_of_pair_1(theta) != 0.25; ++step)
        theta = std::nextafter(theta, quadrant_of_pair_1(theta) > 0.25 ? 1e9 : 0.0);
    ASSERT_EQ(quadrant_of_pair_1(theta), 0.25);

    at::manual_seed(5);
    const at::Tensor x = at::randn({1, 6, 4}, at::kFloat);
    // Four positions make one quarter turn. So 4, 8, 12 and 16 give 1 to 4 quarter turns, -4 gives
    // minus one, the same as three, and 0 is the identity.
    const at::Tensor pos = at::tensor({4, 8, 12, 16, -4, 0}, at::kLong);
    const at::Tensor out = rope_cuda(x, pos, {.theta = theta});
    // With head_dim 4, half is 2, so pair 1 joins channel 1 with channel 3.
    const at::Tensor x1 = x.select(2, 1), x2 = x.select(2, 3);
    const at::Tensor y1 = out.select(2, 1), y2 = out.select(2, 3);
    // The rotations by 90, 180, 270 and 360 degrees, and the last two positions repeat two of
    // them. at::equal makes the kernel hit these exactly, with no cos/sin rounding left.
    const std::pair<at::Tensor, at::Tensor> expected[] = {
        {-x2, x1}, {-x1, -x2}, {x2, -x1}, {x1, x2}, {x2, -x1}, {x1, x2}};
    for (int s = 0; s < 6; ++s) {
        EXPECT_TRUE(at::equal(y1.select(1, s), expected[s].first.select(1, s))) << "position " << pos[s].item<long>();
        EXPECT_TRUE(at::equal(y2.select(1, s), expected[s].second.select(1, s))) << "position " << pos[s].item<long>();
    }
}

TEST(Rope, NonContiguousInputsAndLaunchShape) {
    at::manual_seed(6);
    // The transposed view is not contiguous.
    const at::Tensor x = at::randn({5, 2, 1024}, at::kFloat).transpose(0, 1);  // [2, 5, 1024]
    // Stepping by 2 gives positions 0, 2, 4, 6 and 8, also through a strided view.
    const at::Tensor pos = at::arange(10, at::kLong).slice(0, 0, 10, 2);
    auto launches = testing::launches_of([&] {
        const at::Tensor out = rope_cuda(x, pos, {.theta = 10000.0});
        EXPECT_TRUE(out.is_contiguous());
        EXPECT_LT((out.to(at::kDouble) - reference_rope(x, pos, 10000.0, 512)).abs().max().item<double>(), 4e-6);
    });
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].name, "rope_kernel");
    // 10 blocks, one per row of x: 2 heads times 5 positions.
    EXPECT_EQ(launches[0].grid, (device::extent{10}));
    // Here there are 512 pairs and 256 threads. The second launch, with 3 pairs and 3 threads, is
    // consistent with the block being the pair count capped at 256.
    EXPECT_EQ(launches[0].block, (device::extent{256}));
    EXPECT_EQ(launches[0].shared_bytes, 0u);

    launches = testing::launches_of([&] { rope_cuda(at::zeros({1, 3, 6}), at::zeros({3}, at::kLong), {.theta = 1e4}); });
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].block, (device::extent{3}));
}

// Empty heads, an empty sequence and head_dim 0 each return an output shaped like x without
// launching.
TEST(Rope, NothingToRotateLaunchesNothing) {
    const rope_parameters rope{.theta = 10000.0};
    expect_no_launch([&] { EXPECT_EQ(rope_cuda(at::zeros({0, 4, 8}), at::zeros({4}, at::kLong), rope).numel(), 0); });
    expect_no_launch([&] { EXPECT_EQ(rope_cuda(at::zeros({2, 0, 8}), at::zeros({0}, at::kLong), rope).numel(), 0); });
    expect_no_launch([&] {
        EXPECT_EQ(rope_cuda(at::zeros({2, 3, 0}), at::zeros({3}, at::kLong), rope).sizes(), (at::IntArrayRef{2, 3, 0}));
    });
}

TEST(Rope, ChecksComeInOrder) {
    const rope_parameters rope{.theta = 10000.0};
    const at::Tensor x = at::zeros({2, 3, 8});
    const at::Tensor pos = at::zeros({3}, at::kLong);
    const at::Tensor elsewhere = at::empty({2, 3, 8}, at::device(at::kMeta));
    // A meta-device tensor counts as not CUDA, whichever argument it is.
    expect_message([&] { rope_cuda(elsewhere, pos, rope); }, "rope: inputs must be CUDA tensors");
    expect_message([&] { rope_cuda(x, pos.to(at::kMeta), rope); }, "rope: inputs must be CUDA tensors");
    // Both arguments are wrong here, and only x's dimension message appears.
    expect_message([&] { rope_cuda(at::zeros({3, 8}), at::zeros({2, 3}, at::kInt), rope); },
                   "rope: x must be 3-D [n_heads, seq, head_dim]");
    expect_message([&] { rope_cuda(x, at::zeros({1, 3}, at::kInt), rope); }, "rope: pos must be 1-D [seq]");
    expect_message([&] { rope_cuda(x, at::zeros({3}, at::kInt), rope); }, "rope: pos must be int64");
    expect_message([&] { rope_cuda(at::zeros({2, 3, 7}), at::zeros({4}, at::kLong), rope); },
                   "rope: head_dim must be even");
    expect_message([&] { rope_cuda(x, at::zeros({4}, at::kLong), rope); }, "rope: pos length must match x seq dim");
    // An unsupported element type is reported by the dispatch, only once every shape check has
    // passed.
    expect_message<c10::NotImplementedError>([&] { rope_cuda(x.to(at::kInt), pos, rope); },
                                             "\"rope_cuda\" not implemented for torch.int32");
}

}  // namespace
}  // namespace vantorel
