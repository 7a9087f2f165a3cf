// rmsnorm_cuda against a float64 reference from the definition, its launch
// shape and its argument checks.
#include "kernels/rmsnorm.h"

#include "kernel_checks.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

using testing::expect_message;
using testing::expect_no_launch;

// RMS normalisation over the last axis, computed in float64: x · rsqrt(mean(x²) + eps) · weight.
at::Tensor reference_rmsnorm(const at::Tensor& x, const at::Tensor& weight, double eps) {
    const at::Tensor xd = x.to(at::kDouble);
    return xd * at::rsqrt(xd.pow(2).mean(-1, /*keepdim=*/true) + eps) * weight.to(at::kDouble);
}

struct dtype_case {
    at::ScalarType type;
    double rtol;  // float arithmetic, then the rounding into the type
};

// The tolerance grows as the stored type gets coarser: 1.2e-3 for half and 9e-3 for bfloat16.
const dtype_case dtype_cases[] = {{at::kDouble, 2e-6}, {at::kFloat, 2e-6}, {at::kHalf, 1.2e-3}, {at::kBFloat16, 9e-3}};

void expect_matches_reference(const at::Tensor& x, const at::Tensor& weight, double eps, double rtol) {
    const at::Tensor out = rmsnorm_cuda(x, weight, eps);
    ASSERT_EQ(out.scalar_type(), x.scalar_type());
    ASSERT_EQ(out.sizes(), x.sizes());
    const at::Tensor expected = reference_rmsnorm(x, weight, eps);
    const double scale = expected.abs().max().item<double>();
    // The absolute tolerance scales with the largest output. With rtol 2e-6 and a maximum of 10,
    // atol is 2e-8, so outputs near zero are not judged by rtol alone.
    EXPECT_TRUE(at::allclose(out.to(at::kDouble), expected, rtol, rtol * scale * 1e-3))
        << x.scalar_type() << " " << x.sizes() << " max error "
        << (out.to(at::kDouble) - expected).abs().max().item<double>();
}

TEST(RmsNorm, MatchesTheDefinition) {
    at::manual_seed(11);
    // The sizes straddle 1024, the largest block in LaunchShape, so rows wider than one block are
    // covered.
    for (std::int64_t dim : {1, 3, 1024, 1025, 5000}) {
        for (const auto& [type, rtol] : dtype_cases) {
            // A non-zero mean and uneven scales, so a wrong sum or count shows.
            const at::Tensor x = (at::randn({3, dim}, at::kDouble) * 3 + 0.5).to(type);
            const at::Tensor weight = (at::rand({dim}, at::kDouble) + 0.5).to(type);
            expect_matches_reference(x, weight, 1e-6, rtol);
        }
    }
}

TEST(RmsNorm, EpsMattersForSmallRows) {
    // The mean of squares is 1e-6. With eps 1e-5, each output is 1e-3 / sqrt(1.1e-5) ≈ 0.30,
    // whereas without eps it would be about 1.
    const at::Tensor x = at::full({2, 4}, 1e-3, at::kFloat);
    expect_matches_reference(x, at::ones({4}, at::kFloat), 1e-5, 2e-6);
}

TEST(RmsNorm, NormalisesEveryHeadOfA3DInput) {
    at::manual_seed(12);
    // Heads 1 to 4 are scaled by their index, so each head has its own RMS. A norm taken over the
    // wrong axis would show.
    const at::Tensor x = at::randn({5, 4, 64}, at::kFloat) * at::arange(1, 5, at::kFloat).view({1, 4, 1});
    const at::Tensor weight = at::rand({64}, at::kFloat) + 0.5;
    expect_matches_reference(x, weight, 1e-6, 2e-6);
    // A transposed view is normalised as its contiguous form.
    expect_matches_reference(x.transpose(0, 1), weight, 1e-6, 2e-6);
    EXPECT_TRUE(rmsnorm_cuda(x.transpose(0, 1), weight, 1e-6).is_contiguous());
}

TEST(RmsNorm, LaunchShape) {
    struct shape_case {
        std::int64_t dim;
        unsigned threads;
    };
    // The block size is the next power of two at or above dim, capped at 1024: 3 gives 4, and 1000
    // gives 1024.
    for (const auto [dim, threads] : {shape_case{1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1025, 1024}, {5000, 1024}}) {
        const auto launches = testing::launches_of([&] { rmsnorm_cuda(at::ones({2, 3, dim}), at::ones({dim}), 1e-6); });
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].name, "rmsnorm_kernel");
        // 2 × 3 gives six rows, with one block per row.
        EXPECT_EQ(launches[0].grid, (device::extent{6}));
        EXPECT_EQ(launches[0].block, (device::extent{threads})) << dim;
        // Each thread gets four bytes of dynamic shared memory.
        EXPECT_EQ(launches[0].shared_bytes, 4 * threads);
    }
}

TEST(RmsNorm, EmptyInputsGiveEmptyResultsWithoutLaunching) {
    // A last axis of size 0 would divide by zero; no rows would ask for an empty grid.
    expect_no_launch([] { EXPECT_EQ(rmsnorm_cuda(at::ones({3, 0}), at::ones({0}), 1e-6).sizes(), (at::IntArrayRef{3, 0})); });
    expect_no_launch([] { EXPECT_EQ(rmsnorm_cuda(at::ones({0, 8}), at::ones({8}), 1e-6).sizes(), (at::IntArrayRef{0, 8})); });
    // A 1-D empty input also returns empty without launching.
    expect_no_launch([] { EXPECT_EQ(rmsnorm_cuda(at::ones({0}), at::ones({0}), 1e-6).numel(), 0); });
}

TEST(RmsNorm, Checks) {
    const at::Tensor x = at::ones({2, 8});
    const at::Tensor weight = at::ones({8});
    expect_message([&] { rmsnorm_cuda(x.to(at::kMeta), weight, 1e-6); }, "rmsnorm: inputs must be CUDA tensors");
    expect_message([&] { rmsnorm_cuda(x, weight.to(at::kMeta), 1e-6); }, "rmsnorm: inputs must be CUDA tensors");
    // The dtype is checked before the shape.
    expect_message([&] { rmsnorm_cuda(x.to(at::kHalf), at::ones({5}), 1e-6); }, "rmsnorm: dtype mismatch");
    expect_message([&] { rmsnorm_cuda(x, at::ones({7}), 1e-6); },
                   "rmsnorm: weight must be [dim] matching the last axis of x");
    expect_message([&] { rmsnorm_cuda(x, at::ones({1, 8}), 1e-6); },
                   "rmsnorm: weight must be [dim] matching the last axis of x");
    // A 0-d tensor has no last axis to normalise over.
    EXPECT_THROW(rmsnorm_cuda(at::scalar_tensor(1.0, at::kFloat), at::ones({1}), 1e-6), c10::IndexError);
    // int32 inputs pass every check and fail at dtype dispatch.
    expect_message<c10::NotImplementedError>([&] { rmsnorm_cuda(x.to(at::kInt), weight.to(at::kInt), 1e-6); },
                                             "\"rmsnorm_cuda\" not implemented for torch.int32");
}

}  // namespace
}  // namespace vantorel
