// Indices of 3-D launches, barriers in loops, block reductions and atomics
// under contention from many blocks running in parallel.
#include "simt_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

namespace simt_test {
namespace {

const launch_shape shapes[] = {
    {1, 1, 1, 1, 1, 1}, {3, 2, 2, 8, 4, 2},    {5, 1, 3, 33, 1, 1},
    {2, 3, 1, 7, 3, 5}, {1, 1, 1, 1024, 1, 1}, {40, 1, 1, 96, 1, 1},
};

TEST(BlockIndices, EveryThreadOfA3dLaunchSeesItsCoordinates) {
    for (const launch_shape& s : shapes) {
        const std::size_t blocks = std::size_t{s.gx} * s.gy * s.gz, threads = std::size_t{s.bx} * s.by * s.bz;
        std::vector<unsigned> out(6 * blocks * threads, ~0u), dims(6, 0);
        indices(s, out.data(), dims.data());
        EXPECT_EQ(dims, (std::vector<unsigned>{s.bx, s.by, s.bz, s.gx, s.gy, s.gz}));
        std::size_t i = 0;
        for (unsigned bz = 0; bz < s.gz; ++bz)
            for (unsigned by = 0; by < s.gy; ++by)
                for (unsigned bx = 0; bx < s.gx; ++bx)
                    for (unsigned tz = 0; tz < s.bz; ++tz)
                        for (unsigned ty = 0; ty < s.by; ++ty)
                            for (unsigned tx = 0; tx < s.bx; ++tx, ++i) {
                                const std::vector<unsigned> want{tx, ty, tz, bx, by, bz};
                                ASSERT_EQ(std::vector<unsigned>(out.begin() + 6 * i, out.begin() + 6 * i + 6), want)
                                    << "thread " << i;
                            }
    }
}

TEST(BlockIndices, DynamicSharedBytesIsTheLaunchsSize) {
    for (unsigned bytes : {0u, 1000u, 48u * 1024u}) EXPECT_EQ(dynamic_shared_size(bytes), bytes);
}

// A worker runs its blocks one after another on the same fibers, and a fiber
// ends each run without returning from its last frames: nothing of those
// runs may pile up (under TSan its record of the fiber's calls would).
TEST(BlockIndices, TensOfThousandsOfBlocksOnTheSameFibers) {
    const launch_shape s{100000, 1, 1, 1, 1, 1};
    std::vector<unsigned> out(6 * s.gx, ~0u), dims(6, 0);
    indices(s, out.data(), dims.data());
    for (unsigned b = 0; b < s.gx; ++b) ASSERT_EQ(out[6 * b + 3], b) << "block " << b;
}

// A thread that launches runs blocks itself, on fiber stacks of its own that
// go with it. Their memory may come back as a later thread's stack and
// thread-local storage, which must then be usable (ASan would still see
// the redzones of the fibers' last frames there).
TEST(BlockIndices, ThreadsThatRanBlocksLeaveNothingForLaterThreads) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "TSan keeps about 1 MiB per fiber: 12 threads of 1024 fibers would take 12 GiB";
#endif
    const launch_shape s{1, 1, 1, 1024, 1, 1};
    for (int round = 0; round < 4; ++round) {
        // More threads at once than the C library keeps stacks for, so that
        // some get new memory, where the stacks of the fibers were.
        std::vector<std::vector<long long>> out(12, std::vector<long long>(1024));
        std::vector<std::thread> threads;
        for (std::vector<long long>& o : out) threads.emplace_back([&] { barrier_rounds(s, 1, o.data()); });
        for (std::thread& t : threads) t.join();
        for (const std::vector<long long>& o : out) ASSERT_EQ(o[5], 6) << "round " << round;
    }
}

TEST(BlockBarrier, RoundsInALoopSeeEveryNeighboursWrite) {
    constexpr int rounds = 50;
    for (const launch_shape& s : shapes) {
        const unsigned n = s.bx * s.by * s.bz;
        const std::size_t blocks = std::size_t{s.gx} * s.gy * s.gz;
        std::vector<long long> out(blocks * n);
        barrier_rounds(s, rounds, out.data());
        for (std::size_t b = 0; b < blocks; ++b)
            for (unsigned t = 0; t < n; ++t) {
                long long want = 0;
                for (int r = 0; r < rounds; ++r) want += r * 1000LL + (t + r + 1) % n + b % s.gx;
                ASSERT_EQ(out[b * n + t], want) << "block " << b << " thread " << t;
            }
    }
}

TEST(BlockBarrier, LargestBlocksOnEveryWorkerAtOnce) {
    const launch_shape s{48, 1, 1, 1024, 1, 1};
    std::vector<long long> out(48 * 1024);
    barrier_rounds(s, 2, out.data());
    for (unsigned b = 0; b < 48; ++b)
        for (unsigned t = 0; t < 1024; ++t)
            ASSERT_EQ(out[b * 1024 + t], 0LL + (t + 1) % 1024 + b + 1000 + (t + 2) % 1024 + b) << b << " " << t;
}

TEST(BlockBarrier, ReductionAndCountingBarriersAreExact) {
    constexpr unsigned blocks = 37;
    std::mt19937 rng(11);
    std::vector<int> values(blocks * 256);
    for (int& v : values) v = static_cast<int>(rng() % 2000001) - 1000000;
    for (unsigned t = 0; t < 256; ++t) values[3 * 256 + t] = 2 * static_cast<int>(t) + 1;  // block 3: all odd
    for (unsigned t = 0; t < 256; ++t) values[4 * 256 + t] = 2 * static_cast<int>(t);      // block 4: none
    std::vector<long long> sums(blocks);
    std::vector<int> count(blocks), all(blocks), any(blocks);
    block_reduce(values.data(), blocks, sums.data(), count.data(), all.data(), any.data());
    for (unsigned b = 0; b < blocks; ++b) {
        long long sum = 0;
        int odd = 0;
        for (unsigned t = 0; t < 256; ++t) sum += values[b * 256 + t], odd += values[b * 256 + t] & 1;
        EXPECT_EQ(sums[b], sum) << b;
        EXPECT_EQ(count[b], odd) << b;
        EXPECT_EQ(all[b], odd == 256) << b;
        EXPECT_EQ(any[b], odd > 0) << b;
    }
    EXPECT_EQ(all[3], 1);
    EXPECT_EQ(any[4], 0);
}

TEST(BlockBarrier, LaunchesFromSeveralHostThreadsShareThePool) {
    constexpr unsigned blocks = 24;
    constexpr int launches = 20;
    std::vector<int> values(blocks * 256);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i % 1013) - 500;
    std::vector<long long> want(blocks);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < 256; ++t) want[b] += values[b * 256 + t];
    std::vector<int> bad(4, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            std::vector<long long> sums(blocks);
            std::vector<int> count(blocks), all(blocks), any(blocks);
            for (int i = 0; i < launches; ++i) {
                block_reduce(values.data(), blocks, sums.data(), count.data(), all.data(), any.data());
                bad[c] += sums != want;
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// On a GPU static shared memory holds garbage at every block start; on host it
// is the OS thread's storage, zero for a worker's first block and the last
// block's values after. Blocks outnumber the workers, so both would show.
TEST(StaticShared, EveryBlockStartsWithGarbage) {
    constexpr unsigned blocks = 200;
    std::vector<static_shared_reads> reads(blocks);
    static_shared_leftovers(blocks, reads.data());
    const std::uint8_t mixed[12] = {0xbd, 0xff, 0xbd, 0xff, 0xbd, 0xff, 0xbd, 0xff, 0xbd, 0xff, 0xbd, 0xff};
    for (unsigned b = 0; b < blocks; ++b) {
        for (unsigned t = 0; t < 32; ++t) {
            ASSERT_EQ(reads[b].floats[t], 0xffffffffu) << "block " << b << " thread " << t;  // NaN
            ASSERT_EQ(static_cast<std::uint32_t>(reads[b].ints[t]), 0xbdbdbdbdu) << "block " << b << " thread " << t;
        }
        ASSERT_TRUE(std::equal(std::begin(mixed), std::end(mixed), std::begin(reads[b].mixed))) << "block " << b;
    }
}

TEST(StaticShared, AWordNobodyInitialisedGivesNaN) {
    // Zero-initialised storage would give a plausible 32 in each worker's
    // first block.
    constexpr unsigned blocks = 64;
    std::vector<float> totals(blocks, 0.0f);
    unzeroed_total(blocks, totals.data());
    for (unsigned b = 0; b < blocks; ++b) EXPECT_TRUE(std::isnan(totals[b])) << "block " << b << ": " << totals[b];
}

TEST(Atomics, ManyBlocksContendOnSharedAndGlobalMemory) {
    constexpr unsigned blocks = 96, threads = 256;
    atomic_results r{};
    std::vector<float> shared_sums(blocks);
    atomics(blocks, threads, &r, shared_sums.data());
    int int_sum = 0;
    unsigned long long u64_max = 0;
    for (unsigned long long id = 0; id < blocks * threads; ++id) {
        int_sum += static_cast<int>(id % 7);
        u64_max = std::max(u64_max, (id * 0x9e3779b97f4a7c15ull) ^ (id << 7));
    }
    EXPECT_EQ(r.int_sum, int_sum);
    EXPECT_EQ(r.unsigned_sum, 3u * blocks * threads);
    EXPECT_EQ(r.float_sum, 0.5f * blocks * threads);  // exact: every partial sum is a multiple of 0.5 below 2^24
    EXPECT_EQ(r.u64_max, u64_max);
    EXPECT_EQ(r.cas_sum, static_cast<int>(blocks * threads));
    for (unsigned b = 0; b < blocks; ++b) EXPECT_EQ(shared_sums[b], 0.25f * threads) << b;
}

}  // namespace
}  // namespace simt_test
