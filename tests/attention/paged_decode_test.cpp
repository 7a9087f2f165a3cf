// Decode attention on the tensor cores against the float64 reference: every
// compiled instance on the single pass and the split path, empty contexts,
// windows, the key-norm weight and what the kernels must never read.
#include "attn_call.h"
#include "decode_checks.h"
#include "device/device.h"
#include "device/host_control.h"
#include "launch_checks.h"
#include "seeded_tensors.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace vantorel {
namespace {

using testing::attn_call;
using testing::attn_shape;
using testing::decode_outputs;
using testing::describe;
using testing::matches_reference;
using testing::run_fresh;

TEST(DecodeTensorCores, EveryInstanceAndGroupMatchesTheReference) {
    for (const c10::ScalarType dtype : {at::kBFloat16, at::kHalf})
        for (const std::int64_t page_size : {16, 32})
            for (const std::int64_t head_dim : {64, 128, 256, 512})
                for (const std::int64_t group : {1, 4, 16}) {
                    const auto p = static_cast<std::int32_t>(page_size);
                    const std::int64_t n_kv_heads = group == 16 ? 1 : 2;
                    attn_shape shape{.decode = true,
                                   .dtype = dtype,
                                   .page_size = page_size,
                                   .head_dim = head_dim,
                                   .n_q_heads = group * n_kv_heads,
                                   .n_kv_heads = n_kv_heads,
                                   // A full table, one slot into the second page, a few slots.
                                   .seqlens_k = {2 * p, p + 1, 5},
                                   // Two pages: the automatic choice takes the single pass.
                                   .max_pages = 2,
                                   // Keys that are the values, pools padded between token
                                   // rows and between lines, no log-sum-exp capture, a
                                   // weight base and a decay of each sequence's own.
                                   .k_norm_weight = group == 4,
                                   .k_eq_v = group == 4,
                                   .padded_pools = group > 1,
                                   .lse_capture = group != 1,
                                   .mass = true,
                                   .decay = {0.75f, 0.25f, 1.0f},
                                   .mass_base = group == 16 ? 2.5 : 0.0,
                                   .seed = static_cast<std::uint64_t>(page_size + head_dim + group)};
                    const attn_call two_pages(shape);
                    SCOPED_TRACE(describe(shape));
                    EXPECT_TRUE(matches_reference(two_pages, run_fresh(two_pages, 0)));  // single pass
                    EXPECT_TRUE(matches_reference(two_pages, run_fresh(two_pages, 2)));  // a split a page
                    // Splits of three pages each.
                    shape.seqlens_k = {5 * p - 3, 2 * p + 7, 1};
                    shape.max_pages = std::nullopt;
                    const attn_call five_pages(shape);
                    EXPECT_TRUE(matches_reference(five_pages, run_fresh(five_pages, 2)));
                }
}

TEST(DecodeTensorCores, TheSameBitsInEveryThreadOrder) {
    // The single pass (two pages: nothing to split), and two splits of two
    // pages each with the combine and mass passes: no float atomics, so
    // output, log-sum-exp and mass bit for bit. Each page size and head
    // dimension once, the dtypes taking turns: their synchronisation is the
    // same.
    for (const std::int64_t page_size : {16, 32})
        for (const std::int64_t head_dim : {64, 128, 256, 512}) {
            const bool bf16_turn = (page_size / 16 + std::countr_zero(static_cast<std::uint64_t>(head_dim))) % 2 == 1;
            const auto p = static_cast<std::int32_t>(page_size);
            attn_shape shape{.decode = true,
                             .dtype = bf16_turn ? at::kBFloat16 : at::kHalf,
                             .page_size = page_size,
                             .head_dim = head_dim,
                             .n_q_heads = 8,
                             .n_kv_heads = 2,
                             .seqlens_k = {2 * p - 3, p + 1},
                             .max_pages = 2,
                             .mass = true,
                             .decay = {0.75f, 0.25f},
                             .seed = static_cast<std::uint64_t>(page_size + head_dim)};
            for (const std::int64_t splits : {0, 2}) {
                if (splits > 0) {
                    shape.seqlens_k = {4 * p - 3, p + 1};
                    shape.max_pages = std::nullopt;
                }
                const attn_call c(shape);
                EXPECT_TRUE(testing::same_under_seeds([&] {
                    const decode_outputs r = run_fresh(c, splits);
                    return std::vector{r.out, r.lse, r.mass};
                })) << describe(c.shape) << ", splits " << splits;
            }
        }
}

TEST(DecodeTensorCores, EmptyContextsGiveZerosAndMinusInfinityAndNoMass) {
    struct empty_case {
        std::vector<std::int32_t> contexts;
        std::int64_t max_pages;
    };
    // Between sequences that have keys, and a table without a page at all.
    const empty_case cases[] = {{{0, 37, 0}, 3}, {{0, 0}, 0}};
    for (const empty_case& e : cases)
        for (const std::int64_t splits : {0, 1, 3}) {
            const attn_call c({.decode = true,
                               .dtype = at::kBFloat16,
                               .head_dim = 128,
                               .seqlens_k = e.contexts,
                               .max_pages = e.max_pages,
                               .mass = true});
            SCOPED_TRACE(describe(c.shape) + ", splits " + std::to_string(splits));
            const decode_outputs got = run_fresh(c, splits);
            EXPECT_TRUE(matches_reference(c, got));
            for (std::size_t s = 0; s < e.contexts.size(); ++s) {
                if (e.contexts[s] != 0) continue;
                const auto i = static_cast<std::int64_t>(s);
                EXPECT_TRUE(at::equal(got.out[i], at::zeros_like(got.out[i]))) << s;
                EXPECT_TRUE(at::all(got.lse[i] == -INFINITY).item<bool>()) << s;
            }
        }
}

TEST(DecodeTensorCores, AWindowOfOneGivesTheLastValueRow) {
    for (const c10::ScalarType dtype : {at::kBFloat16, at::kHalf})
        for (const std::int64_t splits : {0, 2}) {
            attn_call c({.decode = true,
                         .dtype = dtype,
                         .page_size = 32,
                         .seqlens_k = {70, 33, 1},
                         .sliding_window = 1,
                         .mass = true});
            testing::poison_unseen_slots(c);
            SCOPED_TRACE(describe(c.shape) + ", splits " + std::to_string(splits));
            const decode_outputs got = run_fresh(c, splits);
            EXPECT_TRUE(matches_reference(c, got));
            const std::int64_t group = c.shape.n_q_heads / c.shape.n_kv_heads;
            for (std::int64_t s = 0; s < 3; ++s) {
                const std::int64_t last = c.shape.seqlens_k[s] - 1;
                const at::Tensor value = c.pools.v[c.page_tables[s][last / 32].item<std::int64_t>()][last % 32];
                EXPECT_TRUE(at::equal(got.out[s], value.repeat_interleave(group, 0))) << s;
            }
        }
}

TEST(DecodeTensorCores, AWindowCoveringTheContextAndUnitWeightsChangeNothing) {
    // Bit for bit, since the same kernels run the same arithmetic. Windows
    // that reach every page of the table leave the split plan as it was.
    for (const std::int64_t splits : {0, 3}) {
        const attn_call plain(
            {.decode = true, .dtype = at::kBFloat16, .seqlens_k = {64, 17, 40}, .max_pages = 4, .mass = true});
        const decode_outputs base = run_fresh(plain, splits);
        const auto same = [&](const attn_call& c, const std::string& what) {
            const decode_outputs got = run_fresh(c, splits);
            EXPECT_TRUE(at::equal(got.out, base.out)) << what;
            EXPECT_TRUE(at::equal(got.lse, base.lse)) << what;
            EXPECT_TRUE(at::equal(got.mass, base.mass)) << what;
        };
        for (const std::int64_t window : {std::int64_t{64}, std::int64_t{1} << 20, std::numeric_limits<std::int64_t>::max()}) {
            attn_call windowed = plain;
            windowed.shape.sliding_window = window;
            same(windowed, "window " + std::to_string(window));
        }
        attn_call weighted = plain;
        weighted.k_norm_weight = at::ones({plain.shape.head_dim}, at::kBFloat16);
        same(weighted, "unit weights");
    }
}

TEST(DecodeTensorCores, UnseenSlotsAndTableEntriesBeforeTheWindowNeverReachTheResults) {
    // NaN past each context and before each window's first slot, the NaN line
    // in the table before the window and past the context; windows that
    // start mid-page and on a page boundary, and rotary layouts that move keys.
    struct window_case {
        std::vector<std::int32_t> contexts;
        std::int64_t window;
        std::array<std::int32_t, 3> layout;
    };
    const window_case cases[] = {
        {{100, 37, 9}, 21, {0, 0, -1}},
        {{96, 50, 3}, 32, {4, 6, 10}},
        {{81, 80, 79}, 47, {0, 0, 99}},
    };
    for (const window_case& w : cases)
        for (const std::int64_t splits : {0, 1, 2, 5}) {
            attn_call c({.decode = true,
                         .dtype = at::kHalf,
                         .head_dim = 128,
                         .seqlens_k = w.contexts,
                         .layouts = std::vector<std::array<std::int32_t, 3>>(w.contexts.size(), w.layout),
                         .sliding_window = w.window,
                         .k_norm_weight = true,
                         .mass = true});
            testing::poison_unseen_slots(c);
            SCOPED_TRACE(describe(c.shape) + ", splits " + std::to_string(splits));
            EXPECT_TRUE(matches_reference(c, run_fresh(c, splits)));
        }
}

TEST(DecodeTensorCores, HeadDim512RaisesTheSharedMemoryLimitBeforeEveryLaunch) {
    // The single pass (two pages: nothing to split) and the split kernel.
    for (const auto& [page_size, bytes] : {std::pair{16, std::size_t{50944}}, std::pair{32, std::size_t{85248}}})
        for (const std::int64_t splits : {0, 2}) {
            const attn_call c({.decode = true,
                               .dtype = at::kBFloat16,
                               .page_size = page_size,
                               .head_dim = 512,
                               .n_q_heads = 2,
                               .n_kv_heads = 1,
                               .seqlens_k = {page_size + 3},
                               .max_pages = 2,
                               .mass = false});
            SCOPED_TRACE(describe(c.shape) + ", splits " + std::to_string(splits));
            const auto first = testing::launches_of([&] { run_fresh(c, splits); });
            ASSERT_FALSE(first.empty());
            const void* kernel = first[0].kernel;
            EXPECT_EQ(first[0].name, splits == 0 ? "attn_decode_tc_kernel" : "paged_decode_split_kernel");
            EXPECT_EQ(first[0].shared_bytes, bytes);
            EXPECT_EQ(device::host::max_dynamic_shared_memory(kernel), bytes);
            // Lowered in between: the next launch raises it again.
            ASSERT_EQ(device::set_max_dynamic_shared_memory(kernel, 48 * 1024), device::error::success);
            decode_outputs got;
            const auto second = testing::launches_of([&] { got = run_fresh(c, splits); });
            ASSERT_EQ(second.size(), first.size()) << "a launch was refused its shared memory";
            EXPECT_EQ(second[0].kernel, kernel);
            EXPECT_EQ(device::host::max_dynamic_shared_memory(kernel), bytes);
            EXPECT_TRUE(matches_reference(c, got));
        }
}

}  // namespace
}  // namespace vantorel
