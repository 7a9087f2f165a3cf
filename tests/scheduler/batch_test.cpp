// Batch building: which sequences forward how many tokens in a step, whether
// they sample or end their cycle, and the host inputs of the two groups.
#include "batch.h"
#include "step_inputs.h"

#include "device/tensor.h"
#include "run_on_loop.h"
#include "scheduler_fixture.h"
#include "scheduler_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::make_sequence;
using testing::scheduler_rig;
using testing::sequence_spec;

using testing::huge;
using testing::P;
using testing::values;

// A policy with only the cycle size set and every other field at its default.
eviction_policy cycle(std::uint64_t tokens) {
    eviction_policy e;
    e.cycle_tokens = tokens;
    return e;
}

// A batch entry reduced to its request id, chunk size, and two flags; the defaulted == lets
// EXPECT_EQ compare vectors, and the << operator prints them on failure.
struct expected_entry {
    std::uint64_t request;
    std::uint64_t n_tokens;
    bool sample;
    bool ends_cycle;
    friend bool operator==(const expected_entry&, const expected_entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const expected_entry& e) {
    return os << "{request " << e.request << ", " << e.n_tokens << " tokens, sample " << e.sample << ", ends_cycle "
              << e.ends_cycle << "}";
}

struct batch_case {
    std::string name;
    // The prefill token budget of one step.
    std::uint64_t budget;
    std::vector<sequence_spec> active;  // request ids are their index
    std::vector<expected_entry> entries;
    std::uint64_t n_decode;
};

TEST(BuildBatch, ChoosesChunksByBudgetCycleAndTokenLimit) {
    // 4096 tokens is more than any prompt here, so no case using it is capped by its cycle.
    const eviction_policy long_cycle = cycle(4096);
    // A prompt samples only when its chunk forwards all its pending tokens. Budget 750: A takes
    // 700, and B gets the 50 left of its 100, so it does not sample. Two full pages of 16 in a
    // 64-token cycle starting at 0 leave 32 tokens, so 32 of 40 go and the cycle ends. Decode:
    // full 1, tail 15 gives c = 31, and 31 + 1 - 0 = 32 ends a 32-token cycle, while tail 14 does
    // not. A decode row samples only while generated < max_tokens.
    const std::vector<batch_case> cases = {
        {"budget 512 over 700 and 100 tokens: A gets 512 without sampling, B waits",
         512,
         {{.pending = 700, .eviction = long_cycle}, {.pending = 100, .eviction = long_cycle}},
         {{0, 512, false, false}},
         0},
        {"budget 1000: both prompts whole, both sample",
         1000,
         {{.pending = 700, .eviction = long_cycle}, {.pending = 100, .eviction = long_cycle}},
         {{0, 700, true, false}, {1, 100, true, false}},
         0},
        {"the budget left after A caps B",
         750,
         {{.pending = 700, .eviction = long_cycle}, {.pending = 100, .eviction = long_cycle}},
         {{0, 700, true, false}, {1, 50, false, false}},
         0},
        {"cycle cap: 700 tokens at the start of a 512-token cycle forward 512 and end the cycle",
         1000,
         {{.full = 2, .tail = 3, .pending = 700, .eviction = cycle(512)}},
         {{0, 512, false, true}},
         0},
        {"a chunk that fills the rest of the cycle ends it",
         1000,
         {{.full = 2, .pending = 40, .cycle_start = 0, .eviction = cycle(64)}},
         {{0, 32, false, true}},
         0},
        {"a whole prompt that fills the cycle exactly samples and ends it",
         1000,
         {{.pending = 64, .eviction = cycle(64)}},
         {{0, 64, true, true}},
         0},
        {"decode rows first, prefill in active order after them",
         1000,
         {{.pending = 30, .eviction = long_cycle},
          {.full = 1, .tail = 4, .pending = 1, .eviction = long_cycle},
          {.pending = 20, .eviction = long_cycle},
          {.tail = 9, .pending = 1, .eviction = long_cycle}},
         {{1, 1, true, false}, {3, 1, true, false}, {0, 30, true, false}, {2, 20, true, false}},
         2},
        {"decode rows ignore the budget",
         5,
         {{.tail = 2, .pending = 1}, {.pending = 9, .eviction = long_cycle}, {.tail = 3, .pending = 1}},
         {{0, 1, true, false}, {2, 1, true, false}, {1, 5, false, false}},
         2},
        {"a decode row ends its cycle when c + 1 - cycle_start reaches cycle_tokens",
         1000,
         {{.full = 1, .tail = 15, .pending = 1, .cycle_start = 0, .eviction = cycle(32)},
          {.full = 1, .tail = 14, .pending = 1, .cycle_start = 0, .eviction = cycle(32)}},
         {{0, 1, true, true}, {1, 1, true, false}},
         2},
        {"a decode row at its token limit does not sample",
         1000,
         {{.pending = 1, .max_tokens = 0}, {.tail = 5, .pending = 1, .max_tokens = 3, .generated = 3},
          {.tail = 5, .pending = 1, .max_tokens = 3, .generated = 2}},
         {{0, 1, false, false}, {1, 1, false, false}, {2, 1, true, false}},
         3},
        {"max_tokens 0: the whole prompt is forwarded, nothing sampled",
         1000,
         {{.pending = 10, .max_tokens = 0}},
         {{0, 10, false, false}},
         0},
        {"under max_tokens the cycle still caps the chunk",
         1000,
         {{.pending = 10, .max_tokens = 0, .eviction = cycle(6)}},
         {{0, 6, false, true}},
         0},
        {"max_tokens near 2^64 means no limit: the prompt goes whole and samples",
         1000,
         {{.pending = 2, .max_tokens = huge}, {.pending = 5, .max_tokens = huge, .generated = 1}},
         {{0, 2, true, false}, {1, 5, true, false}},
         0},
        {"cycle_tokens near 2^64 means an endless cycle, also mid-cycle",
         1000,
         {{.full = 3, .pending = 40, .cycle_start = 16, .eviction = cycle(huge)}},
         {{0, 40, true, false}},
         0},
    };

    for (const batch_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, with the case's budget as the prefill tokens per step.
        scheduler_rig rig({.prefill_tokens_per_step = c.budget});
        scheduler& sched = *rig.sched;
        std::vector<std::unique_ptr<sequence>> seqs;
        for (std::size_t i = 0; i < c.active.size(); ++i) {
            sequence_spec want = c.active[i];
            // Request ids are set to the index, so expected entries name sequences by their place
            // in `active`.
            want.request_id = i;
            seqs.push_back(make_sequence(want, rig.n_layers(), P));
            sched.active.push_back(seqs.back().get());
        }

        // Runs the build_batch coroutine on a loop until it returns.
        const batch b = testing::run_on_loop(sched.build_batch());

        std::vector<expected_entry> got;
        for (const batch::entry& e : b.entries) got.push_back({e.seq->request_id, e.n_tokens, e.sample, e.ends_cycle});
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(b.n_decode, c.n_decode);
        EXPECT_EQ(b.decode.has_value(), c.n_decode > 0);
        EXPECT_EQ(b.prefill.has_value(), c.entries.size() > c.n_decode);
        // Building leaves the batch's token tensor and every entry's mass tensors undefined.
        EXPECT_FALSE(b.tokens.defined());
        for (const batch::entry& e : b.entries) {
            EXPECT_FALSE(e.step_mass.defined());
            EXPECT_FALSE(e.host_mass.defined());
        }
        // Batch building changes no sequence.
        for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i]->pending.size(), c.active[i].pending);
    }
}

TEST(BuildBatch, GroupsAreAbsentWhenEmpty) {
    scheduler_rig rig;
    // A pending token of one with a tail makes a decode row; eight pending tokens with nothing
    // cached make a prompt.
    auto decoding = make_sequence({.tail = 3, .pending = 1}, rig.n_layers(), P);
    auto prompting = make_sequence({.pending = 8}, rig.n_layers(), P);

    rig.sched->active = {decoding.get()};
    batch only_decode = testing::run_on_loop(rig.sched->build_batch());
    EXPECT_TRUE(only_decode.decode.has_value());
    EXPECT_FALSE(only_decode.prefill.has_value());

    rig.sched->active = {prompting.get()};
    batch only_prefill = testing::run_on_loop(rig.sched->build_batch());
    EXPECT_FALSE(only_prefill.decode.has_value());
    EXPECT_TRUE(only_prefill.prefill.has_value());
    // With no decode rows, the decode count is 0.
    EXPECT_EQ(only_prefill.n_decode, 0u);
}

TEST(BuildBatch, DecodeGroupPositionsAndLengths) {
    scheduler_rig rig;
    // a holds 2 · 16 + 3 = 35 tokens and b holds 16, so their new tokens sit at positions 35 and
    // 16, with key lengths 36 and 17.
    auto a = make_sequence({.full = 2, .tail = 3, .pending = 1}, rig.n_layers(), P);
    auto b = make_sequence({.full = 1, .tail = 0, .pending = 1}, rig.n_layers(), P);
    a->pending = {41};
    b->pending = {7};
    rig.sched->active = {a.get(), b.get()};

    const batch built = testing::run_on_loop(rig.sched->build_batch());
    ASSERT_TRUE(built.decode.has_value());
    const GroupBatch& g = *built.decode;
    EXPECT_EQ(values(g.token_ids), (std::vector<std::int64_t>{41, 7}));
    EXPECT_EQ(values(g.positions), (std::vector<std::int64_t>{35, 16}));
    EXPECT_EQ(values(g.decode_seqlens_k), (std::vector<std::int64_t>{36, 17}));
    // The key lengths are int32.
    EXPECT_EQ(g.decode_seqlens_k.scalar_type(), at::kInt);
    EXPECT_FALSE(g.cu_seqlens_q.defined());
    EXPECT_FALSE(g.prefill_seqlens_k.defined());
    EXPECT_EQ(values(g.rope_layout), (std::vector<std::int64_t>{0, 0, -1, 0, 0, -1}));
    // The host decode group leaves page tables, logit rows and page mass undefined, and mass_base
    // at 0.
    EXPECT_FALSE(g.page_tables.defined());
    EXPECT_FALSE(g.logit_rows.defined());
    EXPECT_FALSE(g.page_mass.defined());
    EXPECT_FALSE(g.cu_view_pages.defined());
    EXPECT_EQ(g.mass_base, 0.0);
}

TEST(MakeGroup, PrefillGroupInPinnedMemory) {
    scheduler_rig rig;
    auto a = make_sequence({.full = 1, .tail = 2, .pending = 5}, rig.n_layers(), P);
    auto b = make_sequence({.pending = 3}, rig.n_layers(), P);
    a->pending = {10, 11, 12, 13, 14};
    b->pending = {20, 21, 22};
    // a forwards only 4 of its 5 pending tokens, so token 14 stays out of the group.
    const std::vector<batch::entry> entries = {{.seq = a.get(), .n_tokens = 4}, {.seq = b.get(), .n_tokens = 3}};

    const GroupBatch g = batch::make_group(entries, P, true);
    EXPECT_EQ(values(g.token_ids), (std::vector<std::int64_t>{10, 11, 12, 13, 20, 21, 22}));
    // a already holds 16 + 2 = 18 tokens, so its chunk takes positions 18 to 21 and key length 22;
    // b starts at 0 with key length 3, and cu_seqlens_q is the running sum 0, 4, 7.
    EXPECT_EQ(values(g.positions), (std::vector<std::int64_t>{18, 19, 20, 21, 0, 1, 2}));
    EXPECT_EQ(values(g.cu_seqlens_q), (std::vector<std::int64_t>{0, 4, 7}));
    EXPECT_EQ(values(g.prefill_seqlens_k), (std::vector<std::int64_t>{22, 3}));
    EXPECT_FALSE(g.decode_seqlens_k.defined());
    EXPECT_EQ(g.token_ids.scalar_type(), at::kLong);
    EXPECT_EQ(g.positions.scalar_type(), at::kLong);
    EXPECT_EQ(g.cu_seqlens_q.scalar_type(), at::kInt);
    // One row of rope layout per sequence.
    EXPECT_EQ(g.rope_layout.sizes(), (std::vector<std::int64_t>{2, 3}));
    for (const at::Tensor* t : {&g.token_ids, &g.positions, &g.cu_seqlens_q, &g.prefill_seqlens_k, &g.rope_layout})
        EXPECT_TRUE(device::is_pinned(*t));
    EXPECT_FALSE(g.cu_view_pages.defined());
    EXPECT_FALSE(g.attention_mass_decay.defined());
}

TEST(MakeGroup, ViewPagesCoverEverySequenceWhenOneTracksMass) {
    scheduler_rig rig;
    eviction_policy tracking;
    tracking.evict_tau = 0.5;
    // The expected 0.1f is the double 0.1 rounded to float.
    tracking.attention_mass_decay = 0.1;  // not a float: rounded to single precision
    eviction_policy nan_tau;
    nan_tau.evict_tau = std::nan("");
    nan_tau.attention_mass_decay = 0.25;
    auto a = make_sequence({.tail = 3, .pending = 1, .view_pages = 4}, rig.n_layers(), P);
    auto b = make_sequence({.full = 1, .pending = 1, .view_pages = 2, .eviction = tracking}, rig.n_layers(), P);
    auto c = make_sequence({.tail = 1, .pending = 1, .view_pages = 1, .eviction = nan_tau}, rig.n_layers(), P);
    const std::vector<batch::entry> entries = {
        {.seq = a.get(), .n_tokens = 1}, {.seq = b.get(), .n_tokens = 1}, {.seq = c.get(), .n_tokens = 1}};

    const GroupBatch g = batch::make_group(entries, P, false);
    ASSERT_TRUE(g.cu_view_pages.defined());
    // Only b tracks mass, yet view pages 4, 2, 1 of all three sequences go into the running sum 0,
    // 4, 6, 7.
    EXPECT_EQ(values(g.cu_view_pages), (std::vector<std::int64_t>{0, 4, 6, 7}));
    ASSERT_TRUE(g.attention_mass_decay.defined());
    ASSERT_EQ(g.attention_mass_decay.numel(), 3);
    const float* decay = g.attention_mass_decay.data_ptr<float>();
    // a sets no decay, and gets 1/512 as float; b and c keep their own.
    EXPECT_EQ(decay[0], static_cast<float>(1.0 / 512));
    EXPECT_EQ(decay[1], 0.1f);
    EXPECT_EQ(decay[2], 0.25f);
    EXPECT_TRUE(device::is_pinned(g.cu_view_pages));
    EXPECT_FALSE(g.page_mass.defined());

    // A max_pages limit tracks mass too; a NaN tau alone does not.
    eviction_policy limited;
    limited.max_pages = 8;
    c->eviction = limited;
    // The group holds only c, so c's policy alone decides whether view pages are built.
    const GroupBatch with_limit = batch::make_group(std::span(entries).subspan(2), P, false);
    EXPECT_TRUE(with_limit.cu_view_pages.defined());
    c->eviction = nan_tau;
    const GroupBatch without = batch::make_group(std::span(entries).subspan(2), P, false);
    EXPECT_FALSE(without.cu_view_pages.defined());
}

TEST(MakeGroup, RefusesMassRowsThatMissKeys) {
    scheduler_rig rig;
    eviction_policy tracking;
    tracking.evict_tau = 0.5;
    // 17 keys after the step, one view page of 16 slots.
    auto s = make_sequence({.tail = 15, .pending = 2, .view_pages = 1, .eviction = tracking}, rig.n_layers(), P);
    const std::vector<batch::entry> entries = {{.seq = s.get(), .n_tokens = 2}};
    EXPECT_THROW(batch::make_group(entries, P, true), std::logic_error);
    // One more line in layer 0 gives a second page, room for 32 keys, and the group is built.
    s->lines[0].push_back(9);
    EXPECT_NO_THROW(batch::make_group(entries, P, true));
}

TEST(StepInputs, DeviceCopiesOfAGroup) {
    scheduler_rig rig;
    eviction_policy tracking;
    tracking.max_pages = 4;
    auto a = make_sequence({.tail = 3, .pending = 2, .view_pages = 3, .eviction = tracking}, rig.n_layers(), P);
    auto b = make_sequence({.pending = 5, .view_pages = 2}, rig.n_layers(), P);
    const std::vector<batch::entry> entries = {{.seq = a.get(), .n_tokens = 2}, {.seq = b.get(), .n_tokens = 5}};
    GroupBatch host = batch::make_group(entries, P, true);
    // A host-only value: to_device leaves it undefined in the copy.
    host.logit_rows = at::tensor({1L, 6L});  // the launch's, not copied
    host.mass_base = 0.25;
    const at::Device device = device::torch_device(0);

    const GroupBatch d = to_device(host, device);
    // Each host tensor must come back on the device with the same dtype and the same values.
    for (const auto& [copy, original] : {std::pair{&d.token_ids, &host.token_ids}, {&d.positions, &host.positions},
                                         {&d.cu_seqlens_q, &host.cu_seqlens_q},
                                         {&d.prefill_seqlens_k, &host.prefill_seqlens_k},
                                         {&d.rope_layout, &host.rope_layout}, {&d.cu_view_pages, &host.cu_view_pages},
                                         {&d.attention_mass_decay, &host.attention_mass_decay}}) {
        ASSERT_TRUE(copy->defined());
        EXPECT_TRUE(device::is_device_tensor(*copy));
        EXPECT_EQ(copy->scalar_type(), original->scalar_type());
        EXPECT_TRUE(at::equal(copy->to(at::kCPU), *original));
    }
    EXPECT_FALSE(d.decode_seqlens_k.defined());
    EXPECT_FALSE(d.page_tables.defined());
    EXPECT_FALSE(d.logit_rows.defined());
    ASSERT_TRUE(d.page_mass.defined());
    // The page mass is a zeroed float buffer, one slot per view page: 3 + 2 = 5.
    EXPECT_EQ(d.page_mass.sizes(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(d.page_mass.scalar_type(), at::kFloat);
    EXPECT_EQ(d.page_mass.count_nonzero().item<std::int64_t>(), 0);
    // mass_base is carried over as is.
    EXPECT_EQ(d.mass_base, 0.25);

    // Without view pages there is no page mass either.
    a->eviction = eviction_policy{};
    // With a's policy cleared, no sequence tracks mass, so no view pages are built.
    const GroupBatch plain = to_device(batch::make_group(entries, P, true), device);
    EXPECT_FALSE(plain.cu_view_pages.defined());
    EXPECT_FALSE(plain.page_mass.defined());
    // An undefined tensor stays undefined.
    EXPECT_FALSE(to_device(at::Tensor(), device).defined());

    // 1 << 40 checks that int64 rows keep values past 32 bits.
    const std::vector<std::int64_t> counters = {7, -1, 1LL << 40};
    const at::Tensor up = rows_on_device(counters, at::kLong, device);
    EXPECT_EQ(values(up), counters);
    const std::vector<float> temperatures = {0.5f, 0.0f};
    const at::Tensor t = rows_on_device(temperatures, at::kFloat, device);
    EXPECT_EQ(t.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::equal(t.to(at::kCPU), at::tensor({0.5f, 0.0f})));
}

TEST(BuildBatch, WaitsForAdmissionWhileNothingIsActive) {
    scheduler_rig rig;
    scheduler& sched = *rig.sched;
    auto s = make_sequence({.pending = 4}, rig.n_layers(), P);
    std::optional<batch> built;
    bool waited = false;

    // The builder starts first, finds nothing active, and waits on a fresh work event.
    auto builder = [&]() -> task<void> { built.emplace(co_await sched.build_batch()); };
    auto admitter = [&]() -> task<void> {
        // The builder ran first and is waiting on a fresh event.
        waited = sched.work_available.has_value() && !built;
        // Plays admission: make the sequence active, wake the waiting builder, then drop the event
        // so the next wait makes a new one.
        sched.active.push_back(s.get());
        sched.work_available->signal();
        sched.work_available.reset();
        co_return;
    };
    std::vector<task<void>> roots;
    roots.push_back(builder());
    roots.push_back(admitter());
    testing::run_all(std::move(roots));

    EXPECT_TRUE(waited);
    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(built->entries.size(), 1u);
    // The woken builder sees the new sequence and forwards its four tokens.
    EXPECT_EQ(built->entries[0].n_tokens, 4u);
}

}  // namespace
}  // namespace vantorel
