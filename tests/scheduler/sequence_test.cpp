// The sequence record: its device page table, the counts that admission, batch
// building and the top-up share, and how its end becomes the request's.
#include "sequence.h"

#include "kv_cache.h"
#include "sampling_seed.h"
#include "saturating.h"
#include "scheduler_values.h"

#include "device/device.h"
#include "device/tensor.h"

#include <gtest/gtest.h>

#include <ATen/ops/zeros.h>

#include <limits>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::huge;
using testing::none;

// Copies the first `width` columns of the page table to the CPU as int64 and returns one row per
// layer, so the tests compare plain numbers instead of tensors; narrow throws if the table has
// fewer than `width` columns.
std::vector<std::vector<std::int64_t>> columns(const sequence& s, std::int64_t width) {
    const at::Tensor t = s.table.narrow(1, 0, width).to(at::kCPU).to(at::kLong).contiguous();
    std::vector<std::vector<std::int64_t>> rows(t.size(0));
    for (std::int64_t l = 0; l < t.size(0); ++l)
        for (std::int64_t j = 0; j < width; ++j) rows[l].push_back(t[l][j].item<std::int64_t>());
    return rows;
}

// upload_table(from, stream) copies columns from `from` onward. The table's width is its capacity,
// not the line count: 3 lines give 3, needing 4 gives 6, and needing 7 gives 12.
TEST(UploadTable, GrowsFromZeroToThreeSixAndTwelveAndStaysRight) {
    const device::stream stream = device::stream_from_pool(0);
    sequence s;
    s.table = at::zeros({2, 0}, at::TensorOptions().dtype(at::kInt).device(device::torch_device(0)));
    // The second layer's first slot is none and lies before first_held 1; the expected table shows
    // it as 0.
    s.lines = {{5, 6, 7}, {none, 9, 10}};
    s.first_held = {0, 1};

    s.upload_table(0, stream);
    EXPECT_EQ(s.table.size(1), 3);
    EXPECT_EQ(s.table.scalar_type(), at::kInt);
    EXPECT_EQ(columns(s, 3), (std::vector<std::vector<std::int64_t>>{{5, 6, 7}, {0, 9, 10}}));

    // Growing rewrites every column: a change in an old column shows.
    s.lines[0][0] = 50;
    s.lines[0].push_back(8);
    s.lines[1].push_back(11);
    // Four lines no longer fit in 3 columns, so the table is replaced. The new table holds every
    // column, which is why the edited 50 in column 0 shows even though copying starts at column 3.
    s.upload_table(3, stream);
    EXPECT_EQ(s.table.size(1), 6);
    EXPECT_EQ(columns(s, 4), (std::vector<std::vector<std::int64_t>>{{50, 6, 7, 8}, {0, 9, 10, 11}}));

    // Within the capacity only the new columns are copied.
    s.lines[0][0] = 60;
    s.lines[0].push_back(12);
    s.lines[1].push_back(13);
    // Five lines fit in the 6 columns, so only column 4 is written; the 60 put in column 0 stays
    // on the host and the table still reads 50.
    s.upload_table(4, stream);
    EXPECT_EQ(s.table.size(1), 6);
    EXPECT_EQ(columns(s, 5), (std::vector<std::vector<std::int64_t>>{{50, 6, 7, 8, 12}, {0, 9, 10, 11, 13}}));

    for (std::uint32_t line : {14u, 15u}) {
        s.lines[0].push_back(line);
        s.lines[1].push_back(line + 10);
    }
    // Seven lines exceed 6 columns, so the table grows to 12 and every column is written again,
    // which brings the 60 in.
    s.upload_table(5, stream);
    EXPECT_EQ(s.table.size(1), 12);
    EXPECT_EQ(columns(s, 7),
              (std::vector<std::vector<std::int64_t>>{{60, 6, 7, 8, 12, 14, 15}, {0, 9, 10, 11, 13, 24, 25}}));

    // Nothing new: nothing is copied.
    s.lines[0][0] = 70;
    // All 7 lines are already uploaded, so starting at column 7 copies nothing and the 70 never
    // reaches the table.
    s.upload_table(7, stream);
    EXPECT_EQ(columns(s, 1)[0][0], 60);
}

// With no lines in any layer, the table keeps zero columns but still one row per layer.
TEST(UploadTable, EmptyListsKeepAnEmptyTable) {
    sequence s;
    s.table = at::zeros({3, 0}, at::TensorOptions().dtype(at::kInt));
    s.lines.assign(3, {});
    s.upload_table(0, device::stream_from_pool(0));
    EXPECT_EQ(s.table.size(1), 0);
}

// Returns the table's data pointer as an integer so it can be compared with table_words.address.
std::int64_t address_of(const at::Tensor& t) { return reinterpret_cast<std::intptr_t>(t.const_data_ptr()); }

// staged_table(device, 2) reports the current table's address and width, and checks dtype, row
// count and presence each time it is called.
TEST(StagedTable, FollowsTheTableThroughGrowthAndChecksEachNewOne) {
    const at::Device device = device::torch_device(0);
    const device::stream stream = device::stream_from_pool(0);
    sequence s;
    s.table = at::zeros({2, 0}, at::TensorOptions().dtype(at::kInt).device(device));
    s.lines = {{5, 6, 7}, {8, 9, 10}};
    s.first_held = {0, 0};
    s.upload_table(0, stream);
    const sequence::table_words first = s.staged_table(device, 2);
    EXPECT_EQ(first.address, address_of(s.table));
    EXPECT_EQ(first.width, 3);

    // A table that grew is a new one: its words, not the old table's.
    s.lines[0].push_back(11);
    s.lines[1].push_back(12);
    s.upload_table(3, stream);
    const sequence::table_words grown = s.staged_table(device, 2);
    EXPECT_EQ(grown.address, address_of(s.table));
    // The width is the grown capacity of 6, not the 4 lines in use.
    EXPECT_EQ(grown.width, 6);

    // Each new table is checked before the kernel would read through it.
    s.table = at::zeros({2, 4}, at::TensorOptions().dtype(at::kLong).device(device));
    // An int64 table is rejected; it must be int32.
    EXPECT_THROW(s.staged_table(device, 2), c10::Error);
    s.table = at::zeros({3, 4}, at::TensorOptions().dtype(at::kInt).device(device));
    // Three rows are rejected when 2 layers are expected.
    EXPECT_THROW(s.staged_table(device, 2), c10::Error);
    EXPECT_THROW(sequence().staged_table(device, 2), c10::Error);  // no table yet
}

// The inputs to line_room and the room it should report.
struct room_case {
    std::string name;
    std::uint64_t cycle_tokens;
    std::uint64_t full_pages;
    std::uint64_t tail;
    std::uint64_t cycle_start;
    std::uint64_t pending;
    std::optional<std::uint64_t> max_tokens;
    std::uint64_t generated;
    std::uint64_t line_room;
};

// Room is what the cycle has left: for "mid-cycle", 2 pages and 8 tail tokens make 40 cached
// tokens, 24 of them since the cycle start at 16, leaving 64 - 24 = 40. A max_tokens limit can
// lower it: 5 pending + 10 - 1 = 14. The huge cases check that these sums saturate at 2^64-1
// instead of wrapping.
TEST(SequenceCounts, RoomForLinesSaturatesInsteadOfWrapping) {
    constexpr std::uint64_t P = 16;
    const std::vector<room_case> cases = {
        {"fresh, 5 tokens, cycle 512", 512, 0, 0, 0, 5, std::nullopt, 0, 512},
        {"max_tokens 10 caps it at 5 + 10 - 1", 512, 0, 0, 0, 5, 10, 0, 14},
        {"max_tokens 0 and one token", 512, 0, 0, 0, 1, 0, 0, 1},
        {"max_tokens 10 and 3 tokens", 512, 0, 0, 0, 3, 10, 0, 12},
        {"mid-cycle", 64, 2, 8, 16, 1, std::nullopt, 0, 40},
        {"a full cycle has no room", 64, 5, 0, 16, 1, std::nullopt, 0, 0},
        {"generated reached max_tokens: only the pending tokens", 512, 1, 0, 16, 4, 3, 3, 4},
        {"an endless cycle", huge, 0, 0, 0, 5, std::nullopt, 0, huge},
        {"an endless cycle, mid-cycle", huge, 3, 2, 16, 1, std::nullopt, 0, huge - 34},
        {"max_tokens near 2^64 is no limit", 512, 0, 0, 0, 5, huge, 0, 512},
        {"max_tokens near 2^64 after some tokens", 512, 0, 0, 0, 2, huge, 7, 512},
        {"both endless", huge, 0, 0, 0, 5, huge, 1, huge},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.name);
        sequence s;
        s.eviction.cycle_tokens = c.cycle_tokens;
        s.state.page_hashes.resize(c.full_pages);
        s.state.tail.resize(c.tail);
        s.cycle_start = c.cycle_start;
        s.pending.resize(c.pending);
        s.max_tokens = c.max_tokens;
        s.generated = c.generated;
        EXPECT_EQ(s.line_room(P), c.line_room);
        // The lines for that room never round down to none.
        EXPECT_EQ(ceil_div(s.line_room(P), P) == 0, c.line_room == 0);
    }
}

TEST(FinalOutcome, MapsTheSequencesNumberingOntoRequestErrors) {
    // The two numberings differ: cancelled is 1 here and 2 there, no room 2
    // here and OOM 1 there.
    sequence cancelled;
    // Cancelled maps to the request's CANCELLED.
    cancelled.finish(sequence_outcome::cancelled);
    const outcome c = final_outcome(cancelled);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), request_error::CANCELLED);

    sequence full;
    // No room maps to OOM.
    full.finish(sequence_outcome::no_room);
    const outcome f = final_outcome(full);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), request_error::OOM);

    sequence ended;
    ended.state.page_hashes = {digest{{1, 2}}, digest{{3, 4}}};
    ended.state.tail = {7, 8};
    // An ended sequence yields a value carrying its page digests and tail unchanged.
    ended.finish(sequence_outcome::ended);
    const outcome o = final_outcome(ended);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->page_hashes, (std::vector<digest>{digest{{1, 2}}, digest{{3, 4}}}));
    EXPECT_EQ(o->tail, (std::vector<std::int64_t>{7, 8}));
}

// A given seed passes through unchanged, even the largest value; only an absent seed is drawn at
// random.
TEST(SamplingSeed, KeepsAGivenSeedAndDrawsOtherwise) {
    EXPECT_EQ(sampling_seed(7), 7u);
    EXPECT_EQ(sampling_seed(huge), huge);
    // Two draws of 64 random bits agree with probability 2^-64.
    EXPECT_NE(sampling_seed(std::nullopt), sampling_seed(std::nullopt));
}

}  // namespace
}  // namespace vantorel
