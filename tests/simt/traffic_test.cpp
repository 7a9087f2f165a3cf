// The emulator's traffic counters against kernels whose traffic is known:
// global bytes by range, wavefronts of conflict-free and conflicting shared
// accesses, ldmatrix over plain and swizzled rows, cp.async and mma.
#include "simt/traffic.h"
#include "traffic_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace simt_test {
namespace {

using vantorel::simt::launch_traffic;
using vantorel::simt::traffic_range;
using vantorel::simt::traffic_recorder;

template <class T>
traffic_range range_of(const std::vector<T>& v) {
    return {v.data(), v.size() * sizeof(T)};
}

TEST(Traffic, SharedWordsCountBankConflictsAgainstOneWavefrontPerAccess) {
    struct row {
        const char* what;
        int stride;           // in words between lanes
        unsigned wavefronts;  // per access of the warp
    };
    for (const row r : {row{"conflict-free", 1, 1}, row{"2-way", 2, 2}, row{"32-way", 32, 32},
                        row{"broadcast", 0, 1}, row{"odd stride", 3, 1}, row{"16-way", 16, 16}}) {
        std::vector<float> in(32), out(32);
        for (int i = 0; i < 32; ++i) in[i] = 1.0f + i;
        traffic_recorder recorder({range_of(in), range_of(out)});
        shared_words(in.data(), out.data(), r.stride, 1);
        const std::vector<launch_traffic> launches = recorder.launches();
        ASSERT_EQ(launches.size(), 1u) << r.what;
        const launch_traffic& l = launches[0];
        EXPECT_EQ(l.kernel, "traffic_shared_words");
        EXPECT_EQ(l.access.issued, 2 * r.wavefronts) << r.what;  // the store and the load
        EXPECT_EQ(l.access.minimum, 2u) << r.what;
        EXPECT_EQ(l.ranges[0].read, 128u) << r.what;
        EXPECT_EQ(l.ranges[0].written, 0u) << r.what;
        EXPECT_EQ(l.ranges[1].written, 128u) << r.what;
        EXPECT_EQ(l.ranges[1].read, 0u) << r.what;
        EXPECT_EQ(l.other.read + l.other.written, 0u) << r.what;
        EXPECT_EQ(l.ldmatrix.issued + l.async_copy.issued + l.mma, 0u) << r.what;
        if (r.stride != 0) {
            for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], in[i]) << r.what << " " << i;
        }
    }
}

TEST(Traffic, EveryAccessCountsEvenWhenItRereadsTheSameBytes) {
    std::vector<float> in(32, 1.0f), out(32);
    traffic_recorder recorder({range_of(in)});
    shared_words(in.data(), out.data(), 1, 2);
    shared_words(in.data(), out.data(), 1, 1, 3);
    const std::vector<launch_traffic> launches = recorder.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].ranges[0].read, 256u);
    EXPECT_EQ(launches[0].access.issued, 2u);
    // Three blocks read the same 128 bytes, each counted.
    EXPECT_EQ(launches[1].ranges[0].read, 3 * 128u);
    EXPECT_EQ(launches[1].other.written, 3 * 128u);  // out is not a registered range
    EXPECT_EQ(launches[1].access.issued, 6u);
    const launch_traffic total = recorder.total();
    EXPECT_EQ(total.ranges[0].read, 5 * 128u);
    EXPECT_EQ(total.global().read, 5 * 128u);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(Traffic, ABarrierEndsTheGroupingOfTheThreadsAccessesIntoWarpInstructions) {
    std::vector<float> out(32);
    traffic_recorder recorder;
    regroup_after_barrier(out.data());
    const launch_traffic l = recorder.total();
    // Thread 0's lone store, then the warp's conflict-free one; grouped
    // across the barrier, word 33 would meet word 1 in bank 1.
    EXPECT_EQ(l.access.issued, 2u);
    EXPECT_EQ(l.access.minimum, 2u);
    EXPECT_EQ(out[5], 5.0f);
}

TEST(Traffic, SixteenByteAccessesAreServedAQuarterWarpAtATime) {
    // Stride 0: every lane at one chunk, a wavefront per quarter all the same.
    for (const auto& [stride, per_quarter] : {std::pair{1, 1u}, std::pair{2, 2u}, std::pair{8, 8u}, std::pair{0, 1u}}) {
        std::vector<std::uint32_t> in(128), out(128);
        for (int i = 0; i < 128; ++i) in[i] = 7u * i + 1;
        traffic_recorder recorder({range_of(in), range_of(out)});
        shared_chunks(in.data(), out.data(), stride);
        const launch_traffic l = recorder.total();
        EXPECT_EQ(l.access.issued, 2 * 4 * per_quarter) << stride;
        EXPECT_EQ(l.access.minimum, 2 * 4u) << stride;
        EXPECT_EQ(l.ranges[0].read, 512u);
        EXPECT_EQ(l.ranges[1].written, 512u);
        if (stride != 0) {
            EXPECT_EQ(out, in);
        }
    }
}

TEST(Traffic, LdmatrixOverSwizzledRowsIsConflictFreeAndOverPlainRowsIsNot) {
    std::vector<std::uint16_t> tile(8 * 64);
    for (int i = 0; i < 8 * 64; ++i) tile[i] = static_cast<std::uint16_t>(0x3f80 + i % 7);  // bf16 around 1
    std::vector<float> extra(4, 0.5f);
    std::vector<std::uint32_t> plain_regs(128), swizzled_regs(128);
    std::vector<float> d(128);
    for (const bool swizzled : {false, true}) {
        traffic_recorder recorder({range_of(tile), range_of(extra)});
        tile_copy(tile.data(), swizzled, extra.data(), swizzled ? swizzled_regs.data() : plain_regs.data(), d.data());
        const launch_traffic l = recorder.total();
        // Eight rows 128 bytes apart fall on the same four banks unless swizzled.
        EXPECT_EQ(l.ldmatrix.issued, swizzled ? 4u : 32u) << swizzled;
        EXPECT_EQ(l.ldmatrix.minimum, 4u) << swizzled;
        // Each quarter-warp's copies fill one row, swizzled or not: two copies of four wavefronts.
        EXPECT_EQ(l.async_copy.issued, 8u) << swizzled;
        EXPECT_EQ(l.async_copy.minimum, 8u) << swizzled;
        EXPECT_EQ(l.ranges[0].read, 1024u) << swizzled;
        EXPECT_EQ(l.ranges[1].read, 32 * 4u) << swizzled;  // every lane's __ldg
        EXPECT_EQ(l.mma, 1u) << swizzled;
        EXPECT_EQ(d[0], 0.5f);
    }
    EXPECT_EQ(plain_regs, swizzled_regs);
}

TEST(Traffic, NothingIsRecordedWithoutARecorderAndEachRecorderStartsEmpty) {
    std::vector<float> in(32, 2.0f), out(32);
    shared_words(in.data(), out.data(), 1, 1);
    {
        traffic_recorder recorder;
        EXPECT_TRUE(recorder.launches().empty());
        shared_words(in.data(), out.data(), 1, 1);
        ASSERT_EQ(recorder.launches().size(), 1u);
        EXPECT_EQ(recorder.launches()[0].other.read, 128u);
        recorder.clear();
        EXPECT_TRUE(recorder.launches().empty());
    }
    traffic_recorder later;
    EXPECT_TRUE(later.launches().empty());
}

}  // namespace
}  // namespace simt_test
