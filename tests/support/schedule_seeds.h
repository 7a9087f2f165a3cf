#pragma once
// Runs a kernel call under several resume orders of the emulator's threads
// and compares the results. Between two barriers the threads of a block run
// in no defined order on a GPU: a call whose results change with the order
// has a race, even where one fixed order happens to give the right answer.
#include "device/host_control.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {

inline constexpr int kScheduleSeeds = 8;

// The schedule for the scope; the previous one afterwards.
class scoped_schedule {
public:
    explicit scoped_schedule(const device::host::schedule& s) : previous_(device::host::current_schedule()) {
        device::host::set_schedule(s);
    }
    ~scoped_schedule() { device::host::set_schedule(previous_); }
    scoped_schedule(const scoped_schedule&) = delete;
    scoped_schedule& operator=(const scoped_schedule&) = delete;

private:
    device::host::schedule previous_;
};

// The current schedule, then shuffles from the seeds after its own, so that a
// run under another VANTOREL_SIMT_SCHEDULE seed tries other orders too.
inline std::vector<device::host::schedule> seeded_schedules(int seeds = kScheduleSeeds) {
    const device::host::schedule first = device::host::current_schedule();
    std::vector<device::host::schedule> all{first};
    for (int i = 1; i < seeds; ++i)
        all.push_back({device::host::schedule_order::shuffle, first.seed + static_cast<std::uint64_t>(i)});
    return all;
}

inline std::string schedule_name(const device::host::schedule& s) {
    switch (s.order) {
        case device::host::schedule_order::index:
            return "index";
        case device::host::schedule_order::reverse:
            return "reverse";
        case device::host::schedule_order::shuffle:
            break;
    }
    return "shuffle:" + std::to_string(s.seed);
}

// Runs `run` under each of the seeded schedules; `same(first, other)` (an
// AssertionResult) compares each later result with the first one's.
template <class Run, class Same>
::testing::AssertionResult compare_under_seeds(Run&& run, Same&& same, int seeds = kScheduleSeeds) {
    const std::vector<device::host::schedule> orders = seeded_schedules(seeds);
    auto first = [&] {
        const scoped_schedule use(orders[0]);
        return run();
    }();
    for (std::size_t i = 1; i < orders.size(); ++i) {
        const scoped_schedule use(orders[i]);
        const auto other = run();
        if (::testing::AssertionResult r = same(first, other); !r)
            return ::testing::AssertionFailure() << "under " << schedule_name(orders[i]) << " against "
                                                 << schedule_name(orders[0]) << ": " << r.message();
    }
    return ::testing::AssertionSuccess();
}

// For results that compare with ==.
template <class Run>
::testing::AssertionResult equal_under_seeds(Run&& run, int seeds = kScheduleSeeds) {
    return compare_under_seeds(
        std::forward<Run>(run),
        [](const auto& a, const auto& b) {
            return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the results differ";
        },
        seeds);
}

}  // namespace vantorel::testing
