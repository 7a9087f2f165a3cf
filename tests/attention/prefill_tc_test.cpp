// The tensor-core prefill path through attn_prefill_cuda: every compiled
// instance against the float64 reference within the tensor-core error
// bounds, hidden slots and windows, attention mass, the rotary layout and
// key norm of the view-key rotation, and what the launcher queues.
#include "kernels/attn_common.h"
#include "kernels/paged_prefill.h"

#include "attn_call.h"
#include "decode_checks.h"
#include "device/device.h"
#include "device/host_control.h"
#include "launch_checks.h"
#include "seeded_tensors.h"
#include "tensor_core_bounds.h"

#include <ATen/ATen.h>
#include <c10/core/CPUAllocator.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <limits>
#include <sstream>

namespace vantorel {
namespace {

using testing::attn_call;
using testing::attn_shape;
using testing::launches_of;

struct instance {
    at::ScalarType dtype;
    std::int64_t page_size;
    std::int64_t head_dim;
};

std::vector<instance> every_instance() {
    std::vector<instance> all;
    for (const at::ScalarType dtype : {at::kBFloat16, at::kHalf})
        for (const std::int64_t page_size : {16, 32})
            for (const std::int64_t head_dim : {64, 128, 256, 512}) all.push_back({dtype, page_size, head_dim});
    return all;
}

// Keys per block of the online softmax of the instance.
std::int64_t block_keys(const attn_shape& s) {
    return attn::dispatch_page_head("test", s.page_size, s.head_dim, []<int P, int D>(attn::int_constant<P>, attn::int_constant<D>) {
        return P * attn::prefill_pages_per_block<P, D>;
    });
}

std::string name_of(const attn_shape& s) {
    std::ostringstream o;
    o << s.dtype << ", page " << s.page_size << ", head dim " << s.head_dim << ", " << s.n_q_heads << " over "
      << s.n_kv_heads << " heads, window " << s.sliding_window;
    return o.str();
}

// |got - want| <= bound everywhere (NaN fails), naming the first entry beyond.
::testing::AssertionResult within(const at::Tensor& got, const at::Tensor& want, const at::Tensor& bound) {
    const at::Tensor g = got.to(at::kDouble);
    const at::Tensor ok = (g - want).abs() <= bound;
    if (ok.all().item<bool>()) return ::testing::AssertionSuccess();
    const at::Tensor bad = ok.logical_not().nonzero();
    std::vector<at::indexing::TensorIndex> first;
    std::ostringstream where;
    for (std::int64_t d = 0; d < bad.size(1); ++d) {
        first.emplace_back(bad[0][d].item<std::int64_t>());
        where << (d ? "," : "") << bad[0][d].item<std::int64_t>();
    }
    return ::testing::AssertionFailure() << bad.size(0) << " of " << ok.numel() << " beyond the bound; first at ["
                                         << where.str() << "]: got " << g.index(first).item<double>() << ", want "
                                         << want.index(first).item<double>() << ", bound "
                                         << bound.index(first).item<double>();
}

// Output, log-sum-exp and mass of a call against the reference, within the
// tensor-core bounds; mass entries no row's slots reach keep the sentinel.
void expect_matches_reference(const attn_call& c) {
    SCOPED_TRACE(name_of(c.shape));
    const at::Tensor out = c.run();
    const testing::reference_attention_args args = c.reference_args();
    const testing::reference_attention_result ref = testing::reference_attention(args);
    const testing::tensor_core_bounds bounds =
        testing::tensor_core_error_bounds(args, ref, c.shape.dtype, block_keys(c.shape));
    EXPECT_TRUE(within(out, ref.out, bounds.out));
    if (c.lse_capture) {
        EXPECT_TRUE(within(*c.lse_capture, ref.lse, bounds.lse));
    }
    if (!c.mass) return;
    const at::Tensor mass = c.mass->to(at::kDouble);
    // Added into the sentinel: one more rounding.
    EXPECT_TRUE(within(mass - testing::kMassSentinel, ref.mass, bounds.mass + 0x1p-24 * mass.abs()));
    EXPECT_TRUE(at::all(c.mass->masked_select(c.reached.logical_not()) == testing::kMassSentinel).item<bool>())
        << "a slot no row sees received mass";
}

TEST(PrefillTc, EveryInstanceMatchesTheReference) {
    // Chunks of 1, 5, 16, 17 and 33 rows over cached prefixes, and a
    // sequence without rows; query groups of 1 and 4. The longest context
    // spans two of the largest key blocks.
    std::uint64_t seed = 10;
    for (const instance& in : every_instance()) {
        for (const auto& [heads, kv_heads] : {std::pair{2, 2}, std::pair{4, 1}}) {
            const attn_call c({.dtype = in.dtype,
                               .page_size = in.page_size,
                               .head_dim = in.head_dim,
                               .n_q_heads = heads,
                               .n_kv_heads = kv_heads,
                               .q_counts = {1, 5, 16, 0, 17, 33},
                               .seqlens_k = {31, 20, 19, 9, 87, 33},
                               .mass = false,
                               .seed = ++seed});
            expect_matches_reference(c);
        }
    }
}

TEST(PrefillTc, ResultsInEveryThreadOrder) {
    // A tile that ends early and a sequence of two tiles over more than one
    // block of keys, with mass. Output and log-sum-exp bit for bit; mass is
    // added with float atomics, one per tile and key, in whatever order the
    // blocks come: within a few roundings of its total. Each page size and
    // head dimension once, the dtypes taking turns: their synchronisation is
    // the same.
    const testing::order_tolerance mass{.abs = 0, .rel = 0x1p-21};
    std::uint64_t seed = 100;
    for (const instance& in : every_instance()) {
        const bool bf16_turn = (in.page_size / 16 + std::countr_zero(static_cast<std::uint64_t>(in.head_dim))) % 2 == 1;
        if ((in.dtype == at::kBFloat16) != bf16_turn) continue;
        const attn_call c({.dtype = in.dtype,
                           .page_size = in.page_size,
                           .head_dim = in.head_dim,
                           .n_q_heads = 2,
                           .n_kv_heads = 1,
                           .q_counts = {5, 17},
                           .seqlens_k = {20, 70},
                           .decay = {0.5f, 0.75f},
                           .seed = ++seed});
        EXPECT_TRUE(testing::same_under_seeds(
            [&] {
                const testing::decode_outputs r = testing::run_fresh(c, 0);
                return std::vector{r.out, r.lse, r.mass};
            },
            {{}, {}, mass}))
            << name_of(c.shape);
    }
}

TEST(PrefillTc, HiddenSlotsNeverReachTheOutput) {
    // NaN fills every line, slot and table entry the visible keys do not
    // reach; windows of 1 and 10 also hide whole pages in front, whose
    // entries name the NaN line or, for the window of 10, lie far outside
    // the pools.
    const instance instances[] = {{at::kBFloat16, 16, 64}, {at::kHalf, 32, 64}, {at::kBFloat16, 16, 512},
                                  {at::kHalf, 32, 256}};
    std::uint64_t seed = 40;
    for (const instance& in : instances) {
        for (const std::int64_t window : {0, 1, 10}) {
            attn_call c({.dtype = in.dtype,
                         .page_size = in.page_size,
                         .head_dim = in.head_dim,
                         .q_counts = {4, 17, 3, 20},
                         .seqlens_k = {44, 87, 8, 20},
                         .sliding_window = window,
                         .mass = false,
                         .seed = ++seed});
            if (window == 10) {
                for (std::int64_t s = 0; s < 4; ++s) {
                    const std::int64_t rows = c.shape.q_counts[s], ctx = c.shape.seqlens_k[s];
                    const std::int64_t first = std::max<std::int64_t>(ctx - rows - window + 1, 0);
                    for (std::int64_t v = 0; v < first / in.page_size; ++v)
                        c.page_tables[s][v] = std::numeric_limits<std::int32_t>::max();
                }
            }
            expect_matches_reference(c);
        }
    }
}

TEST(PrefillTc, AWindowOfOneGivesEachRowItsOwnValue) {
    const attn_call c({.dtype = at::kBFloat16,
                       .n_q_heads = 2,
                       .n_kv_heads = 1,
                       .q_counts = {19},
                       .seqlens_k = {56},
                       .sliding_window = 1,
                       .mass = false});
    const at::Tensor out = c.run();
    for (std::int64_t i = 0; i < 19; ++i) {
        const std::int64_t slot = 37 + i;
        const at::Tensor value = c.pools.v[c.page_tables[0][slot / 16].item<std::int64_t>()][slot % 16][0];
        EXPECT_TRUE(at::equal(out[i][0], value)) << i;
        EXPECT_TRUE(at::equal(out[i][1], value)) << i;
    }
}

TEST(PrefillTc, AttentionMass) {
    // Decays 0.5 and 1 (only each sequence's last row adds), with and without
    // a window and with a given weight base, where the first sequence's rows
    // of mass also fall short of its view (it adds none).
    const instance instances[] = {{at::kBFloat16, 16, 128}, {at::kHalf, 32, 64}};
    std::uint64_t seed = 60;
    for (const instance& in : instances) {
        for (const auto& [window, base] : {std::pair{std::int64_t{0}, 0.0}, std::pair{std::int64_t{10}, 0.0},
                                           std::pair{std::int64_t{0}, 2.5}}) {
            const attn_call c({.dtype = in.dtype,
                               .page_size = in.page_size,
                               .head_dim = in.head_dim,
                               .q_counts = {12, 17, 1},
                               .seqlens_k = {33, 57, 4},
                               .sliding_window = window,
                               .first_breaks_seq_mass = base > 0,
                               .decay = {0.5f, 1.0f, 0.5f},
                               .mass_base = base,
                               .seed = ++seed});
            expect_matches_reference(c);
        }
    }
}

TEST(PrefillTc, RotaryLayoutAndKeyNormWeight) {
    // Over pools padded between token rows and between lines; the float16
    // call also reads its values from its key pool and captures no
    // log-sum-exp.
    const instance instances[] = {{at::kBFloat16, 16, 64}, {at::kHalf, 32, 128}};
    std::uint64_t seed = 80;
    for (const instance& in : instances) {
        const attn_call c({.dtype = in.dtype,
                           .page_size = in.page_size,
                           .head_dim = in.head_dim,
                           .q_counts = {5, 18, 9},
                           .seqlens_k = {17, 48, 9},
                           .layouts = {{4, 6, 10}, {0, 0, -1}, {2, 7, 40}},
                           .k_norm_weight = true,
                           .k_eq_v = in.dtype == at::kHalf,
                           .padded_pools = true,
                           .lse_capture = in.dtype != at::kHalf,
                           .mass = false,
                           .seed = ++seed});
        expect_matches_reference(c);
    }
}

TEST(PrefillTc, TheGridBoundsTheTilesOfEveryHead) {
    // 1, 17 and 16 rows over 8 heads: (34 / 16 + 3) * 8 = 40 blocks, of which
    // 32 find a tile; the view-key rotation first, one block per view page.
    const attn_call c({.dtype = at::kBFloat16,
                       .n_q_heads = 8,
                       .n_kv_heads = 2,
                       .q_counts = {1, 17, 16},
                       .seqlens_k = {6, 37, 16},
                       .mass = false});
    const std::vector<device::host::launch_record> trace = launches_of([&] { c.run(); });
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].name, "rotate_view_keys_kernel");
    EXPECT_EQ(trace[0].grid, (device::extent{3 * 4}));
    EXPECT_EQ(trace[0].block, (device::extent{256}));
    EXPECT_EQ(trace[0].shared_bytes, 0u);
    EXPECT_EQ(trace[1].name, "attn_prefill_tc_kernel");
    EXPECT_EQ(trace[1].grid, (device::extent{40}));
    EXPECT_EQ(trace[1].block, (device::extent{128}));
    EXPECT_EQ(trace[1].shared_bytes, 13376u);
    for (const device::host::launch_record& r : trace) EXPECT_EQ(r.on, device::current_stream());
    expect_matches_reference(c);
}

// Counts the CPU allocations (the host backend's device memory) of more
// than zero bytes while it is installed.
class counting_allocator final : public at::Allocator {
public:
    counting_allocator() : inner_(c10::GetCPUAllocator()) { c10::SetCPUAllocator(this, kPriority); }
    ~counting_allocator() override { c10::SetCPUAllocator(inner_, kPriority); }
    counting_allocator(const counting_allocator&) = delete;
    counting_allocator& operator=(const counting_allocator&) = delete;

    at::DataPtr allocate(std::size_t n) override {
        if (n > 0) ++count_;
        return inner_->allocate(n);
    }
    void copy_data(void* dest, const void* src, std::size_t count) const override {
        default_copy_data(dest, src, count);
    }
    int count() const { return count_; }

private:
    static constexpr std::uint8_t kPriority = 200;
    at::Allocator* inner_;
    std::atomic<int> count_{0};
};

TEST(PrefillTc, NoRowsOrNoHeadsQueueNothingAndAllocateNothing) {
    // Without query heads an empty grid would be left behind as a launch error.
    for (const at::ScalarType dtype : {at::kBFloat16, at::kHalf}) {
        const attn_call rowless({.dtype = dtype, .q_counts = {0, 0}, .seqlens_k = {20, 7}});
        const attn_call headless({.dtype = dtype, .n_q_heads = 0, .q_counts = {2, 1}, .seqlens_k = {20, 7}});
        for (const attn_call* c : {&rowless, &headless}) {
            c->run();  // builds the cached rotary table
            testing::expect_no_launch([&] {
                const counting_allocator counter;
                const at::Tensor out = c->run();
                EXPECT_EQ(counter.count(), 0) << dtype;
                EXPECT_EQ(out.sizes(), c->q.sizes()) << dtype;
            });
        }
    }
}

TEST(PrefillTc, HeadDim512RaisesTheSharedMemoryLimitBeforeEveryLaunch) {
    for (const auto& [page_size, bytes] : {std::pair{16, std::size_t{50752}}, std::pair{32, std::size_t{85056}}}) {
        const attn_call c({.dtype = at::kHalf,
                           .page_size = page_size,
                           .head_dim = 512,
                           .n_q_heads = 2,
                           .n_kv_heads = 1,
                           .q_counts = {3},
                           .seqlens_k = {12},
                           .mass = false});
        const std::vector<device::host::launch_record> first = launches_of([&] { c.run(); });
        ASSERT_EQ(first.size(), 2u);
        const void* kernel = first[1].kernel;
        EXPECT_EQ(first[1].shared_bytes, bytes);
        EXPECT_EQ(device::host::max_dynamic_shared_memory(kernel), bytes);
        // Lowered in between: the next launch raises it again.
        ASSERT_EQ(device::set_max_dynamic_shared_memory(kernel, 48 * 1024), device::error::success);
        const std::vector<device::host::launch_record> second = launches_of([&] { c.run(); });
        ASSERT_EQ(second.size(), 2u) << "the launch was refused its shared memory";
        EXPECT_EQ(second[1].kernel, kernel);
        EXPECT_EQ(device::host::max_dynamic_shared_memory(kernel), bytes);
        expect_matches_reference(c);
    }
}

}  // namespace
}  // namespace vantorel
