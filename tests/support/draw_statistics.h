#pragma once
// Whether sampled token ids follow a distribution: Pearson's chi-square test.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace vantorel::testing {

// Pearson's statistic of the ids against the probabilities, over the
// categories expected at least five times (the rest pooled), and the
// Wilson-Hilferty bound of its chi-square distribution at about 1e-6.
inline void expect_follows(const at::Tensor& ids, const at::Tensor& probabilities, const std::string& what) {
    const std::int64_t n = ids.numel();
    const at::Tensor counts = at::bincount(ids, {}, probabilities.numel()).to(at::kDouble);
    const at::Tensor expected = probabilities.to(at::kDouble) * static_cast<double>(n);
    const at::Tensor kept = expected >= 5;
    double statistic = ((counts - expected).pow(2) / expected).masked_select(kept).sum().item<double>();
    std::int64_t categories = kept.sum().item<std::int64_t>();
    const double pooled_expected = expected.masked_select(~kept).sum().item<double>();
    if (pooled_expected > 0) {
        const double pooled = counts.masked_select(~kept).sum().item<double>();
        statistic += (pooled - pooled_expected) * (pooled - pooled_expected) / pooled_expected;
        ++categories;
    }
    const double k = static_cast<double>(categories - 1), z = 4.75;
    const double bound = k * std::pow(1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k)), 3);
    EXPECT_LT(statistic, bound) << what << ": counts " << counts << " expected " << expected;
}

}  // namespace vantorel::testing
