// cp.async: data lands only at the wait (until then the destination holds
// NaN bytes), zero fill, wait_group accounting.
#include "simt_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace simt_test {
namespace {

TEST(AsyncCopy, AReadBeforeTheWaitSeesNeitherOldNorNewData) {
    std::vector<float> src(32), seen(32);
    // The values 100 to 131 are distinct and never NaN, so a matching value can only be fresh
    // data.
    for (int i = 0; i < 32; ++i) src[i] = 100.0f + i;
    async_copy_visibility(src.data(), false, seen.data());
    for (int t = 0; t < 32; ++t) EXPECT_TRUE(std::isnan(seen[t])) << "without wait_group, thread " << t;
    async_copy_visibility(src.data(), true, seen.data());
    // Each thread reads the element written for thread t + 1 mod 32, so the check spans threads;
    // without the wait every read is NaN.
    for (int t = 0; t < 32; ++t) EXPECT_EQ(seen[t], src[(t + 1) % 32]) << "with wait_group, thread " << t;
}

TEST(AsyncCopy, SourceSizeBelowTheCopySizeZeroFills) {
    for (int bytes : {4, 8, 16}) {
        // The destination starts as 0x55 bytes, so any byte the copy does not write stays nonzero
        // and shows up.
        std::vector<std::uint8_t> src(32 * bytes), dst(32 * bytes, 0x55);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 1);
        async_copy_zero_fill(bytes, src.data(), dst.data());
        for (int t = 0; t < 32; ++t) {
            // Each thread's source size is t mod (bytes + 1), from 0 up to the full copy; e.g. an
            // 8-byte copy in thread 10 copies 1 byte and zero-fills 7.
            const int copied = t % (bytes + 1);
            for (int i = 0; i < bytes; ++i)
                EXPECT_EQ(dst[t * bytes + i], i < copied ? src[t * bytes + i] : 0)
                    << bytes << "-byte copy, thread " << t << " byte " << i;
        }
    }
}

TEST(AsyncCopy, WaitGroupOneLeavesTheNewestGroupPending) {
    std::vector<float> first(32), second(32), after_one(64), after_zero(64);
    // The comma operator fills both sources in one loop.
    for (int i = 0; i < 32; ++i) first[i] = 1.0f + i, second[i] = 1000.0f + i;
    async_copy_groups(first.data(), second.data(), after_one.data(), after_zero.data());
    for (int t = 0; t < 32; ++t) {
        // The outputs interleave the two groups per thread: even index for the first group, odd
        // for the second, which is still NaN after wait_group 1.
        EXPECT_EQ(after_one[2 * t], first[t]) << t;
        EXPECT_TRUE(std::isnan(after_one[2 * t + 1])) << t;
        EXPECT_EQ(after_zero[2 * t], first[t]) << t;
        EXPECT_EQ(after_zero[2 * t + 1], second[t]) << t;
    }
}

}  // namespace
}  // namespace simt_test
