#pragma once
// Tensor results of a kernel call under several resume orders (see
// schedule_seeds.h): bit for bit, or within a bound where float atomics
// make the order of a sum part of the design.
#include "schedule_seeds.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vantorel::testing {

// How far an output may move with the order of its float atomics:
// |a - b| <= abs + rel |a|, NaN where the other has NaN. {} is bit for bit.
struct order_tolerance {
    double abs = 0;
    double rel = 0;
};

// Dtype, sizes and every byte of the values (NaN payloads and -0 count).
inline ::testing::AssertionResult same_bits(const at::Tensor& a, const at::Tensor& b) {
    if (a.defined() != b.defined()) return ::testing::AssertionFailure() << "one result is missing";
    if (!a.defined()) return ::testing::AssertionSuccess();
    if (a.scalar_type() != b.scalar_type() || a.sizes() != b.sizes())
        return ::testing::AssertionFailure() << "dtype or shape differs";
    const at::Tensor ca = a.contiguous(), cb = b.contiguous();
    if (std::memcmp(ca.data_ptr(), cb.data_ptr(), ca.nbytes()) == 0) return ::testing::AssertionSuccess();
    const at::Tensor differ = at::ne(ca.view(-1).view(at::kByte), cb.view(-1).view(at::kByte));
    return ::testing::AssertionFailure() << differ.sum().item<std::int64_t>() << " of " << ca.nbytes()
                                         << " bytes differ";
}

inline ::testing::AssertionResult within_order_tolerance(const at::Tensor& a, const at::Tensor& b,
                                                         const order_tolerance& t) {
    if (t.abs == 0 && t.rel == 0) return same_bits(a, b);
    if (a.sizes() != b.sizes()) return ::testing::AssertionFailure() << "shape differs";
    const at::Tensor da = a.to(at::kDouble), db = b.to(at::kDouble);
    const at::Tensor ok = at::isclose(db, da, t.rel, t.abs, /*equal_nan=*/true);
    if (ok.all().item<bool>()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ok.logical_not().sum().item<std::int64_t>() << " of " << ok.numel()
                                         << " elements moved by up to "
                                         << at::where(ok, at::zeros_like(da), (da - db).abs()).max().item<double>();
}

// Runs `run` (returning the call's outputs) under each seeded schedule and
// expects every output as the first run gave it: bit for bit, or within
// tolerances[i] for output i where one is given.
template <class Run>
::testing::AssertionResult same_under_seeds(Run&& run, const std::vector<order_tolerance>& tolerances = {},
                                            int seeds = kScheduleSeeds) {
    return compare_under_seeds(
        std::forward<Run>(run),
        [&](const std::vector<at::Tensor>& a, const std::vector<at::Tensor>& b) -> ::testing::AssertionResult {
            if (a.size() != b.size()) return ::testing::AssertionFailure() << "a different number of outputs";
            for (std::size_t i = 0; i < a.size(); ++i) {
                const order_tolerance t = i < tolerances.size() ? tolerances[i] : order_tolerance{};
                if (::testing::AssertionResult r = within_order_tolerance(a[i], b[i], t); !r)
                    return ::testing::AssertionFailure() << "output " << i << ": " << r.message();
            }
            return ::testing::AssertionSuccess();
        },
        seeds);
}

}  // namespace vantorel::testing
