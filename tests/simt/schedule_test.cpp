// The resume order after barriers and warp collectives: a race that thread-
// index order hides shows under the others, every order repeats from its
// seed, and no order changes what a collective computes.
#include "device/host_control.h"
#include "schedule_seeds.h"
#include "simt_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace simt_test {
namespace {
namespace host = vantorel::device::host;
using host::schedule;
using host::schedule_order;

using vantorel::testing::scoped_schedule;

// Fixed orders for comparison; their seed is given as 0.
const schedule index_order{schedule_order::index, 0};
const schedule reverse_order{schedule_order::reverse, 0};

// 128 threads make four 32-lane warps per block.
constexpr unsigned handoff_blocks = 8, handoff_threads = 128;

// barrier selects the kernel variant that synchronises between writer and reader.
std::vector<int> run_warp_handoff(bool barrier) {
    std::vector<int> out(handoff_blocks * handoff_threads);
    warp_handoff(handoff_blocks, handoff_threads, barrier, out.data());
    return out;
}

std::vector<int> run_lane_handoff(bool syncwarp) {
    std::vector<int> out(handoff_blocks * 32);
    lane_handoff(handoff_blocks, syncwarp, out.data());
    return out;
}

// Warp 0 expects t + 1 and every other thread t - 31: thread 32 gets 1, thread 127 gets 96, so no
// entry is below 1.
std::vector<int> warp_handoff_want() {
    std::vector<int> want;
    for (unsigned b = 0; b < handoff_blocks; ++b)
        for (unsigned t = 0; t < handoff_threads; ++t)
            want.push_back(t < 32 ? static_cast<int>(t) + 1 : static_cast<int>(t) - 31);
    return want;
}

// Lane 0 expects 1 and every other lane l expects l, so no entry is below 1.
std::vector<int> lane_handoff_want() {
    std::vector<int> want;
    for (unsigned b = 0; b < handoff_blocks; ++b)
        for (unsigned l = 0; l < 32; ++l) want.push_back(l == 0 ? 1 : static_cast<int>(l));
    return want;
}

// A kernel pair run with or without synchronisation, and the result the synchronised run must
// give.
struct race_case {
    const char* what;
    std::function<std::vector<int>(bool synchronised)> run;
    std::vector<int> want;
};

// Readers run after their writers in thread-index order, so only the other
// orders show the race; the synchronised kernel is right under every order.
TEST(ScheduleOrder, AMissingBarrierOrSyncwarpGivesWrongResultsOutsideIndexOrder) {
    const race_case cases[] = {
        {"a warp reading the previous warp's shared memory without __syncthreads", run_warp_handoff,
         warp_handoff_want()},
        {"a lane reading the previous lane's shared memory without __syncwarp", run_lane_handoff, lane_handoff_want()},
    };
    // Index, reverse, a default schedule and a fixed shuffle; the default is required to behave as
    // a non-index order.
    const schedule orders[] = {index_order, reverse_order, {}, {schedule_order::shuffle, 12345}};
    for (const race_case& c : cases)
        for (const schedule& s : orders) {
            SCOPED_TRACE(std::string(c.what) + " under " + vantorel::testing::schedule_name(s));
            // The schedule holds for both runs of this case.
            const scoped_schedule use(s);
            EXPECT_EQ(c.run(true), c.want);
            const std::vector<int> racy = c.run(false);
            // Index order must hide the race; any other order must give at least one -1, a value
            // the expected results never hold.
            if (s.order == schedule_order::index)
                EXPECT_EQ(racy, c.want);
            else
                EXPECT_GT(std::count(racy.begin(), racy.end(), -1), 0);
        }
}

// Thread 32 writes a word that thread 0 reads in the same barrier interval.
// The default order happens to run warp 1 first, so a test under it alone
// passes for ever; other seeds run warp 0 first.
TEST(ScheduleOrder, SeedsCatchARaceThatTheDefaultOrderHides) {
    // Shuffle with seed 0, the same order as the default schedule.
    const scoped_schedule use({schedule_order::shuffle, 0});
    const auto run = [] {
        int seen = -1;
        // Thread 32 is the writer and thread 0 the reader.
        one_word_race(32, 0, &seen);
        return seen;
    };
    // Under seed 0 the writer runs first, so the reader sees 1.
    EXPECT_EQ(run(), 1);
    // Across the seeds that equal_under_seeds tries, the read must not come out the same every
    // time.
    EXPECT_FALSE(vantorel::testing::equal_under_seeds(run));
}

// Ranks are laid out per block, then per phase (three), then per thread.
constexpr unsigned order_blocks = 4, order_threads = 96;  // three warps

std::vector<unsigned> run_order_ranks(const schedule& s) {
    const scoped_schedule use(s);
    std::vector<unsigned> rank(order_blocks * 3 * order_threads);
    run_order(order_blocks, order_threads, rank.data());
    return rank;
}

std::vector<unsigned> phase(const std::vector<unsigned>& rank, unsigned block, unsigned p) {
    // The slice for a block and phase starts at (block * 3 + p) * 96: block 1, phase 2 starts at
    // 480.
    const auto* at = rank.data() + (block * 3 + p) * order_threads;
    return {at, at + order_threads};
}

TEST(ScheduleOrder, IndexAndReverseRunThreadsInTheirOrder) {
    std::vector<unsigned> ascending(order_threads), descending(order_threads);
    std::iota(ascending.begin(), ascending.end(), 0u);
    for (unsigned t = 0; t < order_threads; ++t) {
        const unsigned warps = order_threads / 32;
        // Reverse runs warps last to first and lanes 31 down to 0: thread 0 gets rank 95 and
        // thread 95 rank 0.
        descending[t] = (warps - 1 - t / 32) * 32 + (31 - t % 32);
    }
    const std::vector<unsigned> by_index = run_order_ranks(index_order), by_reverse = run_order_ranks(reverse_order);
    for (unsigned b = 0; b < order_blocks; ++b)
        for (unsigned p = 0; p < 3; ++p) {
            EXPECT_EQ(phase(by_index, b, p), ascending) << "block " << b << " phase " << p;
            EXPECT_EQ(phase(by_reverse, b, p), descending) << "block " << b << " phase " << p;
        }
}

TEST(ScheduleOrder, AShuffleRepeatsFromItsSeedAndChangesPerPhaseBlockAndSeed) {
    const schedule seven{schedule_order::shuffle, 7}, eight{schedule_order::shuffle, 8};
    // The same seed twice must give identical ranks, and seed 8 different ones.
    const std::vector<unsigned> a = run_order_ranks(seven), again = run_order_ranks(seven);
    const std::vector<unsigned> other = run_order_ranks(eight);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    std::vector<unsigned> ascending(order_threads);
    std::iota(ascending.begin(), ascending.end(), 0u);
    // A warp may run from its __syncwarp ahead of the others, so only the
    // first phase, with no collective before the next barrier, counts every
    // thread once.
    for (unsigned b = 0; b < order_blocks; ++b) {
        // Sorted, phase 0's ranks must be exactly 0 to 95, each thread run once.
        std::vector<unsigned> sorted = phase(a, b, 0);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, ascending) << "every thread runs once in block " << b;
        // Under seed 7 no phase of any block may come out in plain index order.
        for (unsigned p = 0; p < 3; ++p) EXPECT_NE(phase(a, b, p), ascending) << "block " << b << " phase " << p;
    }
    // The shuffle must differ between phases of one block and between blocks.
    EXPECT_NE(phase(a, 0, 0), phase(a, 0, 1));
    EXPECT_NE(phase(a, 0, 0), phase(a, 1, 0));
    // The unset seed is the default order's, so a failing run repeats.
    EXPECT_EQ(run_order_ranks({}), run_order_ranks({schedule_order::shuffle, 0}));
}

// Every collective's results as bytes.
std::vector<std::uint8_t> collective_results() {
    // Results are appended in a fixed order, so two calls compare byte for byte.
    std::vector<std::uint8_t> bytes;
    const auto keep = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    // A fixed seed gives every call the same inputs, so only the schedule can change the bytes.
    std::mt19937 gen(11);
    std::vector<std::uint32_t> in32(64), out32(64);
    std::vector<std::uint64_t> in64(64), out64(64);
    for (auto& v : in32) v = gen();
    // Each 64-bit input joins two 32-bit draws.
    for (auto& v : in64) v = std::uint64_t{gen()} << 32 | gen();
    // Four kinds, two widths and three arguments give 24 launches for each value size.
    for (shuffle_kind kind : {shuffle_kind::idx, shuffle_kind::up, shuffle_kind::down, shuffle_kind::bfly})
        for (int width : {32, 8})
            for (int arg : {1, 3, 5}) {
                shuffle32(in32.data(), out32.data(), kind, arg, width, 64);
                keep(out32.data(), out32.size() * 4);
                shuffle64(in64.data(), out64.data(), kind, arg, width, 64);
                keep(out64.data(), out64.size() * 8);
            }
    std::vector<int> predicate(64);
    std::vector<unsigned> keys(64);
    // Predicates are true for about a third of the threads, and keys take four values.
    for (unsigned t = 0; t < 64; ++t) predicate[t] = static_cast<int>(gen() % 3 == 0), keys[t] = gen() % 4;
    vote_results votes_out{};
    votes(predicate.data(), keys.data(), &votes_out);
    keep(&votes_out, sizeof votes_out);
    std::vector<std::uint32_t> divergent(64);
    divergent_groups(in32.data(), divergent.data());
    keep(divergent.data(), divergent.size() * 4);
    std::vector<std::uint32_t> after_exit(16);
    shuffle_after_exit(after_exit.data());
    keep(after_exit.data(), after_exit.size() * 4);
    constexpr unsigned blocks = 3;
    std::vector<int> values(blocks * 256);
    for (int& v : values) v = static_cast<int>(gen() % 2001) - 1000;
    std::vector<long long> sums(blocks);
    std::vector<int> odd_count(blocks), all_odd(blocks), any_odd(blocks);
    block_reduce(values.data(), blocks, sums.data(), odd_count.data(), all_odd.data(), any_odd.data());
    keep(sums.data(), sums.size() * 8);
    keep(odd_count.data(), blocks * 4), keep(all_odd.data(), blocks * 4), keep(any_odd.data(), blocks * 4);
    std::vector<std::uint16_t> a(16 * 16), b(16 * 8);
    for (auto& v : a) v = static_cast<std::uint16_t>(0x3c00 | (gen() & 0x3ff));  // half values in [1, 2)
    for (auto& v : b) v = static_cast<std::uint16_t>(0x3c00 | (gen() & 0x3ff));
    // d receives the multiply-accumulate result, with c filled with 0.5.
    std::vector<float> c(16 * 8, 0.5f), d(16 * 8);
    mma_from_ldmatrix(false, a.data(), b.data(), c.data(), d.data());
    keep(d.data(), d.size() * 4);
    std::vector<std::uint16_t> matrices(4 * 8 * 16);
    for (auto& v : matrices) v = static_cast<std::uint16_t>(gen());
    std::vector<std::uint32_t> regs(32 * 4);
    ldmatrix_dump(matrices.data(), 4, true, 16, regs.data());
    keep(regs.data(), regs.size() * 4);
    return bytes;
}

TEST(ScheduleOrder, WarpCollectivesGiveTheSameResultsUnderEveryOrder) {
    // Results under index order are the reference for the other orders.
    std::vector<std::uint8_t> by_index;
    {
        const scoped_schedule use(index_order);
        by_index = collective_results();
    }
    const schedule orders[] = {reverse_order, {}, {schedule_order::shuffle, 3}, {schedule_order::shuffle, 99}};
    for (const schedule& s : orders) {
        const scoped_schedule use(s);
        // Bytes are compared, so floats must match bit for bit, not just numerically.
        EXPECT_TRUE(collective_results() == by_index) << vantorel::testing::schedule_name(s);
    }
}

}  // namespace
}  // namespace simt_test
