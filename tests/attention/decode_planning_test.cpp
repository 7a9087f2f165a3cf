// The decode's split planning: the cost rule, the window's page span, and the
// split blocks the device holds, measured once per instance and tuning row.
#include "kernels/paged_attention.h"

#include "attn_checks.h"
#include "attn_call.h"
#include "decode_checks.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vantorel {
namespace {

using testing::scoped_device_properties;

TEST(DecodePlanning, AutoSplitsPricesWavesTimesChunkPages) {
    struct plan {
        std::int64_t head_blocks, pages, resident;
        int splits;
    };
    const plan table[] = {
        {1, 1, 100, 1},     {1, 2, 100, 1},      {1, 3, 100, 2},      {4, 5, 100, 3},
        {8, 64, 168, 16},   {256, 64, 168, 5},   {168, 10, 168, 1},   {32, 1000, 264, 8},
        {1, 1000, 264, 125},
        // At most 128 splits, never more than the pages.
        {1, 100000, 100000, 128}, {1, 7, 1000, 4},
        // One split and three cost 6 each: a tie goes to the fewest.
        {2, 5, 3, 1},
    };
    for (const plan& p : table)
        EXPECT_EQ(attn::auto_splits(p.head_blocks, p.pages, p.resident), p.splits)
            << p.head_blocks << " blocks, " << p.pages << " pages, " << p.resident << " resident";
}

TEST(DecodePlanning, AWindowSpansTheMostPagesItsTokensCanTouch) {
    EXPECT_EQ(attn::window_page_span(1, 16), 1);
    EXPECT_EQ(attn::window_page_span(16, 16), 2);
    EXPECT_EQ(attn::window_page_span(17, 16), 2);
    EXPECT_EQ(attn::window_page_span(18, 16), 3);
    EXPECT_EQ(attn::window_page_span(32, 32), 2);
    EXPECT_EQ(attn::window_page_span(34, 32), 3);
    // No overflow near the limit: (2^63 - 1 + 14) / 16 + 1 = 2^59 + 1.
    EXPECT_EQ(attn::window_page_span(std::numeric_limits<std::int64_t>::max(), 16), (std::int64_t{1} << 59) + 1);
}

// The residency values are cached for the whole process, so each test below
// runs in a fresh process of this executable that has planned nothing yet.
template <class F>
void in_fresh_process(F body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

std::int64_t resident(c10::ScalarType dtype, std::int64_t page_size, std::int64_t head_dim) {
    const attn::PagedAttnBatch batch =
        testing::attn_call({.decode = true, .dtype = dtype, .page_size = page_size, .head_dim = head_dim,
                            .seqlens_k = {1}})
            .batch();
    return dtype == at::kBFloat16 ? attn::resident_split_ctas<c10::BFloat16, true>(batch)
                                  : attn::resident_split_ctas<c10::Half, false>(batch);
}

device::properties device_of(int major, int minor, int multiprocessors, std::size_t shared = 100000) {
    return {.shared_mem_per_block_optin = shared, .major = major, .minor = minor,
            .multi_processor_count = multiprocessors};
}

TEST(DecodePlanning, ResidencyIsMeasuredOncePerInstanceAndTuningRow) {
    in_fresh_process([] {
        // The virtual device holds min(8, opt-in shared memory / the
        // kernel's) blocks of 256 threads per multiprocessor.
        scoped_device_properties sm90(device_of(9, 0, 10));
        EXPECT_EQ(resident(at::kBFloat16, 16, 64), 8 * 10);  // 7936 bytes
        // Kept when the device changes within the same tuning row.
        device::host::set_properties(device_of(8, 6, 3));
        EXPECT_EQ(resident(at::kBFloat16, 16, 64), 8 * 10);
        // Compute capability 12.0 is the other row: measured there anew.
        device::host::set_properties(device_of(12, 0, 3));
        EXPECT_EQ(resident(at::kBFloat16, 16, 64), 8 * 3);
        device::host::set_properties(device_of(9, 0, 5));
        EXPECT_EQ(resident(at::kBFloat16, 16, 64), 8 * 10);
        // Every element type, page size and head dim has its own, measured
        // with its own shared memory.
        EXPECT_EQ(resident(at::kHalf, 16, 64), 8 * 5);
        EXPECT_EQ(resident(at::kBFloat16, 32, 256), 2 * 5);  // 44288 bytes
        EXPECT_EQ(resident(at::kHalf, 32, 512), 1 * 5);      // 85248 bytes, above the default limit
        device::host::set_properties(device_of(9, 0, 7));
        EXPECT_EQ(resident(at::kHalf, 16, 64), 8 * 5);
        EXPECT_EQ(resident(at::kBFloat16, 32, 256), 2 * 5);
    });
}

TEST(DecodePlanning, EachDeviceIsMeasuredOnItsOwn) {
    in_fresh_process([] {
        // Two devices of one tuning row and different sizes, in one process:
        // each plans for itself, whichever came first.
        device::host::set_device_count(2);
        device::host::set_device_properties(0, device_of(9, 0, 10));
        device::host::set_device_properties(1, device_of(8, 6, 3, 50000));
        {
            const device::device_guard on_one(1);
            EXPECT_EQ(resident(at::kBFloat16, 16, 64), 6 * 3);  // 7936 bytes: 6 blocks in 50000
        }
        EXPECT_EQ(resident(at::kBFloat16, 16, 64), 8 * 10);
        {
            const device::device_guard on_one(1);
            EXPECT_EQ(resident(at::kBFloat16, 16, 64), 6 * 3);
        }
    });
}

TEST(DecodePlanning, AFailedMeasurementIsTakenAgainOnTheNextCall) {
    in_fresh_process([] {
        // Head dim 512 at page size 32 needs 85248 bytes, above this opt-in.
        scoped_device_properties small(device_of(9, 0, 4, 60000));
        EXPECT_TRUE(testing::raises([] { resident(at::kBFloat16, 32, 512); }, "CUDA error: invalid argument"));
        device::host::set_properties(device_of(9, 0, 7, 232448));
        EXPECT_EQ(resident(at::kBFloat16, 32, 512), 2 * 7);
    });
}

TEST(DecodePlanning, ManyBlocksOnASmallDeviceTakeTheSinglePassOverEveryPage) {
    in_fresh_process([] {
        // One multiprocessor holds 8 blocks: 8 (sequence, KV head) pairs fill
        // it, so splitting can only add waves.
        scoped_device_properties one_sm(device_of(9, 0, 1, 232448));
        for (const std::int64_t window : {0, 45}) {
            testing::attn_call c({.decode = true,
                                  .dtype = at::kHalf,
                                  .head_dim = 128,
                                  .n_q_heads = 8,
                                  .n_kv_heads = 2,
                                  .seqlens_k = {100, 64, 17, 33},
                                  .sliding_window = window,
                                  .k_norm_weight = true,
                                  .mass = true});
            testing::poison_unseen_slots(c);
            SCOPED_TRACE(testing::describe(c.shape));
            device::host::reset_observations();
            const testing::decode_outputs got = testing::run_fresh(c, 0);
            EXPECT_EQ(testing::launches_since_reset(),
                      (std::vector<testing::launched>{{"attn_decode_tc_kernel", 8}}));
            EXPECT_TRUE(testing::matches_reference(c, got));
        }
    });
}

}  // namespace
}  // namespace vantorel
