// The decode's split over pages: explicit split counts and the automatic
// choice against the float64 reference, which kernels each path queues, and
// the split counts the combine step cannot merge.
#include "device/host_control.h"
#include "kernels/paged_attention.h"

#include "attn_checks.h"
#include "attn_call.h"
#include "decode_checks.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

namespace vantorel {
namespace {

using testing::attn_call;
using testing::launched;

// What the launcher queues: the single pass, or `splits` splits, their
// merge and (with mass) the mass pass.
std::vector<launched> expected_launches(const attn_call& c, std::int64_t splits, bool split_path) {
    const auto num_seqs = static_cast<unsigned>(c.shape.seqlens_k.size());
    const auto head_blocks = num_seqs * static_cast<unsigned>(c.shape.n_kv_heads);
    if (!split_path) return {{"attn_decode_tc_kernel", head_blocks}};
    std::vector<launched> r{{"paged_decode_split_kernel", static_cast<unsigned>(splits) * head_blocks},
                            {"paged_decode_combine_kernel", num_seqs * static_cast<unsigned>(c.shape.n_q_heads)}};
    if (c.mass) r.push_back({"paged_decode_mass_kernel", head_blocks});
    return r;
}

// The plan the automatic choice makes for the call on this device.
std::int64_t automatic_splits(const attn_call& c) {
    const attn::PagedAttnBatch batch = c.batch();
    const std::int64_t span =
        c.shape.sliding_window > 0
            ? std::min(batch.max_pages, attn::window_page_span(c.shape.sliding_window, batch.page_size))
            : batch.max_pages;
    const std::int64_t resident = c.shape.dtype == at::kBFloat16
                                      ? attn::resident_split_ctas<c10::BFloat16, true>(batch)
                                      : attn::resident_split_ctas<c10::Half, false>(batch);
    return attn::auto_splits(batch.num_seqs * batch.n_kv_heads, span, resident);
}

TEST(SplitDecode, EverySplitCountMatchesTheReferenceAndQueuesItsKernels) {
    struct split_case {
        c10::ScalarType dtype;
        std::int64_t page_size, head_dim;
        std::vector<std::int32_t> contexts;
        std::int64_t window;
        bool mass, lse, short_rows;  // short_rows: the first sequence's rows of mass are too few
    };
    const split_case cases[] = {
        {at::kBFloat16, 16, 64, {100, 64, 17}, 0, true, true, false},
        {at::kHalf, 16, 64, {100, 64, 17}, 0, true, false, false},
        {at::kHalf, 32, 128, {150, 33, 96}, 70, true, true, true},
        {at::kBFloat16, 16, 256, {90, 1}, 33, false, true, false},
    };
    for (const split_case& s : cases) {
        attn_call c({.decode = true,
                     .dtype = s.dtype,
                     .page_size = s.page_size,
                     .head_dim = s.head_dim,
                     .n_q_heads = 8,
                     .seqlens_k = s.contexts,
                     .sliding_window = s.window,
                     .lse_capture = s.lse,
                     .mass = s.mass,
                     .first_breaks_seq_mass = s.short_rows});
        testing::poison_unseen_slots(c);
        const std::int64_t automatic = automatic_splits(c);
        const std::int64_t pages = c.page_tables.size(1);
        // 1, 2, 3, more splits than pages, more than the combine step's 128
        // threads, and the automatic choice.
        for (const std::int64_t splits :
             {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, pages + 4, std::int64_t{130}, std::int64_t{0}}) {
            SCOPED_TRACE(testing::describe(c.shape) + ", splits " + std::to_string(splits));
            device::host::reset_observations();
            const testing::decode_outputs got = testing::run_fresh(c, splits);
            const std::int64_t used = splits == 0 ? automatic : splits;
            EXPECT_EQ(testing::launches_since_reset(), expected_launches(c, used, splits > 0 || automatic > 1));
            EXPECT_TRUE(testing::matches_reference(c, got));
        }
    }
}

TEST(SplitDecode, MoreSplitsThanTheCombineStepCanMergeAreRefusedBeforeAnythingIsQueued) {
    const attn_call c({.decode = true, .dtype = at::kBFloat16, .seqlens_k = {40}, .mass = true});
    device::host::reset_observations();
    EXPECT_TRUE(testing::raises([&] { testing::run_fresh(c, 12161); }, "attn_decode: num_splits must be <= 12160"));
    EXPECT_TRUE(device::host::launch_trace().empty());
}

}  // namespace
}  // namespace vantorel
