// Cycles: the eviction choice, compaction of the view, window trimming and
// the top-up of lines for the next cycle, through whole steps where it matters.
#include "cycle.h"
#include "digest.h"
#include "scheduler_values.h"
#include "step_rig.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace vantorel {
namespace {

using testing::callback_kind;
using testing::job;
using testing::make_job;
using testing::run_job;
using testing::step_hooks;
using testing::step_rig;
using testing::step_setup;

constexpr double inf = std::numeric_limits<double>::infinity();
using testing::nan;
using testing::none;
using testing::two_layers;

TEST(EvictionThreshold, FromTau) {
    EXPECT_EQ(eviction_threshold(0.5), 1.0);
    EXPECT_EQ(eviction_threshold(0.2), 0.25);
    EXPECT_EQ(eviction_threshold(1.0), inf);
    EXPECT_EQ(eviction_threshold(3.0), inf);
    EXPECT_EQ(eviction_threshold(0.0), 0.0);
    EXPECT_EQ(eviction_threshold(-1.0), 0.0);
    EXPECT_TRUE(std::isnan(eviction_threshold(nan)));
}

struct evict_case {
    const char* what;
    std::vector<float> mass;  // per view page
    double tau = 0.5;
    std::optional<std::uint64_t> max_pages{};
    double decay = 1.0;
    std::uint64_t cycle_start = 0;
    std::vector<std::uint64_t> evicted;
};

TEST(PagesToEvict, Cases) {
    // P = 16, tail 5, n_sink 2, n_working 4: pages 2 to 5 of 10 are scored.
    const std::uint64_t P = 16;
    const float lo = 0.5f, hi = 5.0f;
    // Mass that scores s for page j when the tokens since it was written
    // (or since the cycle began at cycle_start) are weighted with decay d.
    auto aged = [&](double s, std::uint64_t j, double d, std::uint64_t cycle_start, std::uint64_t c) {
        const double e = static_cast<double>(c - std::max(j * P, cycle_start));
        return static_cast<float>(s * (1 - std::pow(1 - d, e)));
    };
    const std::uint64_t c10 = 10 * P + 5;
    const std::vector<evict_case> cases = {
        {"one page below the threshold", {hi, hi, hi, lo, hi, hi, hi, hi, hi, hi}, 0.5, {}, 1.0, 0, {3}},
        {"sink and working pages are never scored", {lo, lo, hi, hi, hi, hi, lo, lo, lo, lo}, 0.5, {}, 1.0, 0, {}},
        {"tau 0.2: threshold 0.25", {hi, hi, 0.2f, 0.3f, 0.25f, hi, hi, hi, hi, hi}, 0.2, {}, 1.0, 0, {2}},
        {"tau 1 takes every finite score", {hi, hi, hi, 1e30f, float(inf), hi, hi, hi, hi, hi}, 1.0, {}, 1.0, 0, {2, 3, 5}},
        {"tau 0 evicts nothing by threshold", {hi, hi, 0, 0, 0, 0, hi, hi, hi, hi}, 0.0, {}, 1.0, 0, {}},
        {"NaN tau evicts nothing", {hi, hi, 0, 0, 0, 0, hi, hi, hi, hi}, nan, {}, 1.0, 0, {}},
        {"max_pages 7: two more, ties to the lower index", {hi, hi, 2, lo, 3, 2, hi, hi, hi, hi}, 0.5, 7, 1.0, 0, {2, 3, 5}},
        {"max_pages 8: one more, the lower of a tie", {hi, hi, 2, lo, 3, 2, hi, hi, hi, hi}, 0.5, 8, 1.0, 0, {2, 3}},
        {"max_pages 3 cannot be met", {hi, hi, hi, hi, hi, hi, hi, hi, hi, hi}, 0.0, 3, 1.0, 0, {2, 3, 4, 5}},
        {"max_pages already met", {hi, hi, hi, lo, hi, hi, hi, hi, hi, hi}, 0.5, 9, 1.0, 0, {3}},
        {"NaN mass: never below, last for the budget", {hi, hi, float(nan), 4, 3, hi, hi, hi, hi, hi}, 0.0, 8, 1.0, 0, {3, 4}},
        {"scores are normalised by the page's age",
         {hi, hi, aged(0.9, 2, 0.05, 0, c10), aged(1.1, 3, 0.05, 0, c10), aged(0.9, 4, 0.05, 0, c10),
          aged(1.1, 5, 0.05, 0, c10), hi, hi, hi, hi},
         0.5, {}, 0.05, 0, {2, 4}},
        {"ages start at the cycle's start",
         {hi, hi, aged(1.1, 2, 0.01, 100, c10), aged(0.9, 3, 0.01, 100, c10), aged(1.1, 4, 0.01, 100, c10),
          aged(1.1, 5, 0.01, 100, c10), hi, hi, hi, hi},
         0.5, {}, 0.01, 100, {3}},
    };
    for (const evict_case& t : cases) {
        SCOPED_TRACE(t.what);
        eviction_policy policy;
        policy.n_sink = 2;
        policy.n_working = 4;
        policy.evict_tau = t.tau;
        policy.max_pages = t.max_pages;
        policy.attention_mass_decay = t.decay;
        EXPECT_EQ(pages_to_evict(t.mass, 10, c10, P, t.cycle_start, policy), t.evicted);
    }

    // With 6 pages nothing lies between the sink and the working pages.
    eviction_policy policy;
    policy.n_sink = 2;
    policy.n_working = 4;
    policy.evict_tau = 1.0;
    policy.max_pages = 1;
    EXPECT_TRUE(pages_to_evict(std::vector<float>(6, 0.0f), 6, 6 * P + 5, P, 0, policy).empty());
}

TEST(Compaction, EvictingPagesThreeAndFiveOfTenKeepsTheOthersInOrder) {
    step_setup setup;
    setup.model.layers = two_layers();
    setup.model.relevance_layers = {0};
    setup.model.mass = [](std::int64_t, std::int64_t page) { return page == 3 || page == 5 ? 0.1f : 5.0f; };
    step_rig rig(setup);
    const std::uint64_t P = rig.P();
    const std::vector<std::int64_t> prompt = testing::iota_tokens(10 * P + 5);
    job j = make_job(prompt);
    j.req.max_tokens = 3;
    j.req.eviction.cycle_tokens = prompt.size();  // the prefill step ends the cycle
    j.req.eviction.n_sink = 2;
    j.req.eviction.n_working = 4;
    j.req.eviction.evict_tau = 0.5;
    j.req.eviction.attention_mass_decay = 1.0;  // scores are the last step's mass

    std::vector<std::vector<std::uint32_t>> before, after;
    std::vector<std::vector<std::int64_t>> table, want_table;
    std::vector<std::uint64_t> first_held;
    int step = 0;
    const step_hooks hooks{.after_launch = [&](batch& b) {
                               if (step == 0) before = b.entries[0].seq->lines;
                           },
                           .after_write_back = [&](batch& b) {
                               if (step++ != 0) return;
                               const sequence& s = *b.entries[0].seq;
                               after = s.lines;
                               first_held = s.first_held;
                               table = testing::table_columns(s);
                               want_table = testing::lines_as_table(s);
                           }};
    run_job(*rig.sched, j, hooks);

    const std::vector<digest> all = make_page_digests(rig.root, prompt, P);
    const std::vector<std::size_t> kept = {0, 1, 2, 4, 6, 7, 8, 9};
    std::vector<digest> kept_digests;
    for (std::size_t k : kept) kept_digests.push_back(all[k]);
    ASSERT_EQ(j.log->cycles().size(), 1u);
    const cycle_end end = j.log->cycles()[0];
    EXPECT_EQ(end.reached.page_hashes, kept_digests);
    EXPECT_EQ(end.reached.tail, std::vector<std::int64_t>(prompt.end() - 5, prompt.end()));
    EXPECT_EQ(end.token_count, prompt.size());

    // Lines follow the digests; the tail page's line moves from 10 to 8.
    ASSERT_EQ(before.size(), 2u);
    for (std::size_t l = 0; l < 2; ++l) {
        ASSERT_EQ(before[l].size(), 11u);
        std::vector<std::uint32_t> want;
        for (std::size_t k : kept) want.push_back(before[l][k]);
        want.push_back(before[l][10]);
        EXPECT_EQ(after[l], want) << "layer " << l;
        EXPECT_EQ(first_held[l], 0u);
        // The evicted pages' lines went back.
        EXPECT_EQ(rig.sched->cache.record(l, before[l][3]).holds, 0);
        EXPECT_EQ(rig.sched->cache.record(l, before[l][5]).holds, 0);
    }
    EXPECT_EQ(table, want_table);

    // The next tokens come from the closed-up view.
    std::vector<std::int64_t> view;
    for (std::size_t k : kept) view.insert(view.end(), prompt.begin() + k * P, prompt.begin() + (k + 1) * P);
    view.insert(view.end(), prompt.end() - 5, prompt.end());
    const std::vector<std::int64_t> tokens = j.log->tokens();
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], testing::greedy_tokens(rig.setup.model, prompt, 1)[0]);
    view.push_back(tokens[0]);
    EXPECT_EQ(std::vector<std::int64_t>(tokens.begin() + 1, tokens.end()), testing::greedy_tokens(rig.setup.model, view, 2));
    ASSERT_TRUE(j.log->result() && j.log->result()->has_value());
    EXPECT_EQ((*j.log->result())->page_hashes.size(), 8u);
}

TEST(Windows, TrimmingAtOneHundredTokensReleasesTwoLines) {
    // Layer 1 has a window of 32 tokens: after 70 tokens it needs pages from
    // (71 - 32) / 16 = 2 on, after 100 from (101 - 32) / 16 = 4 on.
    step_setup setup;
    setup.model.layers = two_layers(32);
    setup.prefill_tokens_per_step = 70;
    step_rig rig(setup);
    const std::vector<std::int64_t> prompt = testing::iota_tokens(100);
    job j = make_job(prompt);
    j.req.max_tokens = 2;

    std::vector<std::vector<std::uint32_t>> lines;  // after each step
    std::vector<std::vector<std::uint64_t>> first_held;
    std::vector<std::vector<std::vector<std::int64_t>>> tables;
    std::vector<std::uint32_t> admitted;
    const step_hooks hooks{.before_launch = [&](batch& b) {
                               if (admitted.empty()) admitted = b.entries[0].seq->lines[1];
                           },
                           .after_write_back = [&](batch& b) {
                               const sequence& s = *b.entries[0].seq;
                               lines.push_back(s.lines[1]);
                               first_held.push_back(s.first_held);
                               tables.push_back(testing::table_columns(s));
                           }};
    run_job(*rig.sched, j, hooks);

    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(first_held[0], (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(first_held[1], (std::vector<std::uint64_t>{0, 4}));
    // Step 2 gave back exactly the lines of pages 2 and 3.
    EXPECT_EQ(std::vector<std::uint32_t>(lines[1].begin(), lines[1].begin() + 4),
              (std::vector<std::uint32_t>{none, none, none, none}));
    EXPECT_EQ(std::vector<std::uint32_t>(lines[1].begin() + 4, lines[1].end()),
              std::vector<std::uint32_t>(admitted.begin() + 4, admitted.end()));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rig.sched->cache.record(1, admitted[i]).holds, 0) << i;
    // The device table is not rewritten for it: those columns are never read again.
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(tables[1][1][i], admitted[i]) << i;
    // The window still sees what it needs.
    EXPECT_EQ(j.log->tokens(), testing::greedy_tokens(rig.setup.model, prompt, 2));
}

TEST(TopUp, TakesTheLinesTheNextCycleStillNeeds) {
    // P = 16, cycles of 32 tokens, 20 prompt tokens: admission takes 2 lines;
    // the cycle ends with 32 tokens in the cache and 13 generated, and the
    // forward limit then caps what the next cycle needs.
    struct top_up_case {
        std::uint64_t max_tokens;
        std::size_t lines_after;  // ceil((32 + min(32, max_tokens - 13)) / 16)
    };
    for (const top_up_case t : {top_up_case{20, 3}, top_up_case{40, 4}, top_up_case{100, 4}}) {
        SCOPED_TRACE(t.max_tokens);
        step_rig rig;
        const std::vector<std::int64_t> prompt = testing::iota_tokens(20);
        job j = make_job(prompt);
        j.req.max_tokens = t.max_tokens;
        j.req.eviction.cycle_tokens = 32;
        std::vector<std::size_t> sizes;
        std::vector<bool> table_matches;
        std::size_t cycle_step = 0;
        const step_hooks hooks{.after_write_back = [&](batch& b) {
            const sequence& s = *b.entries[0].seq;
            if (s.finished) return;
            sizes.push_back(s.lines[0].size());
            table_matches.push_back(testing::table_columns(s) == testing::lines_as_table(s));
            if (b.entries[0].ends_cycle && cycle_step == 0) cycle_step = sizes.size();
        }};
        run_job(*rig.sched, j, hooks);

        // One prefill step and 12 decode steps fill the first cycle.
        ASSERT_EQ(cycle_step, 13u);
        for (std::size_t i = 0; i < cycle_step - 1; ++i) EXPECT_EQ(sizes[i], 2u) << i;
        EXPECT_EQ(sizes[cycle_step - 1], t.lines_after);
        EXPECT_EQ(std::ranges::count(table_matches, false), 0);
        ASSERT_GE(j.log->cycles().size(), 1u);
        EXPECT_EQ(j.log->cycles()[0].token_count, 32u);
        EXPECT_EQ(j.log->cycles()[0].reached.page_hashes.size(), 2u);
        EXPECT_TRUE(j.log->cycles()[0].reached.tail.empty());
        EXPECT_EQ(j.log->tokens(), testing::greedy_tokens(rig.setup.model, prompt, t.max_tokens));
    }
}

TEST(TopUp, NoRoomEndsTheRequestAfterItsCycleEnd) {
    step_setup setup;
    setup.lines_per_layer = 3;  // admission takes 2, the next cycle needs 2 more
    step_rig rig(setup);
    job j = make_job(testing::iota_tokens(20));
    j.req.eviction.cycle_tokens = 32;
    run_job(*rig.sched, j);

    ASSERT_TRUE(j.log->result().has_value());
    EXPECT_EQ(*j.log->result(), std::unexpected(request_error::OOM));
    const auto events = j.log->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, callback_kind::cycle_end);
    EXPECT_EQ(events.back().kind, callback_kind::end);
    EXPECT_EQ(j.log->tokens().size(), 13u);
    // Every line went back.
    for (const auto& r : rig.sched->cache.table(0).records) EXPECT_EQ(r.holds, 0);
}

// The same step, but the request reaches its token limit in it: a finished
// sequence gets no cycle end and takes no lines, so it ends as it should
// rather than out of room.
TEST(TopUp, ARequestEndingInTheStepThatEndsItsCycleSkipsTheCycleEndAndTheTopUp) {
    step_setup setup;
    setup.lines_per_layer = 3;
    step_rig rig(setup);
    const std::vector<std::int64_t> prompt = testing::iota_tokens(20);
    job j = make_job(prompt);
    j.req.eviction.cycle_tokens = 32;
    j.req.max_tokens = 13;  // the 13th token comes in the step that forwards the 32nd
    run_job(*rig.sched, j);

    ASSERT_TRUE(j.log->result().has_value());
    ASSERT_TRUE(j.log->result()->has_value());
    EXPECT_TRUE(j.log->cycles().empty());
    const std::vector<std::int64_t> greedy = testing::greedy_tokens(rig.setup.model, prompt, 13);
    EXPECT_EQ(j.log->tokens(), greedy);
    std::vector<std::int64_t> view = prompt;
    view.insert(view.end(), greedy.begin(), greedy.end() - 1);
    EXPECT_EQ((*j.log->result())->page_hashes, make_page_digests(rig.root, view, rig.P()));
    EXPECT_TRUE((*j.log->result())->tail.empty());
    for (const auto& r : rig.sched->cache.table(0).records) EXPECT_EQ(r.holds, 0);
}

// Eviction in a sequence with a windowed layer: the evicted pages lie before
// the window's first held page, which moves down by their number, and when
// the request ends every line it held goes back.
TEST(Compaction, AWindowedLayersFirstHeldPageFallsByTheEvictedPages) {
    step_setup setup;
    setup.model.layers = {testing::fake_layer(1, 4, 1), testing::fake_layer(1, 4, 1, false, 16)};
    setup.model.relevance_layers = {0};
    // Pages whose first token is even draw no mass.
    setup.model.mass = [](std::int64_t first_token, std::int64_t) { return first_token % 2 == 0 ? 0.0f : 2.0f; };
    step_rig rig(setup);
    job j = make_job(testing::iota_tokens(150, 2));
    j.req.max_tokens = 40;
    j.req.eviction.n_sink = 1;
    j.req.eviction.n_working = 1;
    j.req.eviction.cycle_tokens = 64;
    j.req.eviction.evict_tau = 0.5;  // threshold 1: pages of mass 0 go
    j.req.eviction.attention_mass_decay = 1.0;

    std::size_t evictions = 0;
    const step_hooks hooks{.after_write_back = [&](batch& b) {
        for (const batch::entry& e : b.entries) {
            const sequence& s = *e.seq;
            if (s.finished) continue;
            const std::uint64_t c = s.tokens_in_cache(rig.P());
            // Pages that left the window, and no more: evicted pages count too.
            EXPECT_EQ(s.first_held[1], std::min<std::uint64_t>(rig.sched->first_needed_page(1, c), s.lines[1].size()));
            EXPECT_EQ(s.first_held[0], 0u);
            for (std::size_t i = 0; i < s.lines[1].size(); ++i) EXPECT_EQ(s.lines[1][i] == none, i < s.first_held[1]) << i;
            if (e.ends_cycle && s.state.page_hashes.size() * rig.P() + s.state.tail.size() < s.token_count) ++evictions;
        }
    }};
    run_job(*rig.sched, j, hooks);

    ASSERT_TRUE(j.log->result().has_value());
    ASSERT_TRUE(j.log->result()->has_value());
    EXPECT_GT(evictions, 0u);
    EXPECT_LT((*j.log->result())->page_hashes.size(), (150 + 39) / 16);
    for (std::size_t t = 0; t < rig.sched->cache.n_tables(); ++t)
        for (const auto& r : rig.sched->cache.table(t).records) EXPECT_EQ(r.holds, 0);
}

}  // namespace
}  // namespace vantorel
