// Admission: the lines a request takes for its state and its first cycle,
// the window rule, the failures (MISS, OOM, CANCELLED) and the release at the
// end, with a real KV cache and the in-memory page store.
#include "next_pass.h"
#include "batch.h"
#include "recording_callbacks.h"
#include "run_on_loop.h"
#include "scheduler_fixture.h"
#include "scheduler_values.h"
#include "time_limit.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

using testing::callback_log;
using testing::next_pass;
using testing::scheduler_rig;
using testing::scheduler_setup;
using testing::test_digest;

using testing::huge;
using testing::none;
using testing::P;
using testing::two_layers;


// Every page of chain `chain` in the store, for every layer: keys hold
// 1000·layer + page + 1, values the negative.
void stock(scheduler_rig& rig, std::uint64_t chain, std::uint64_t pages, std::optional<std::uint64_t> skip = {}) {
    // For each layer, every page index below `pages` except `skip` gets a key tensor of one page's
    // shape filled with that value, so layer 1, page 2 holds 1003 and -1003, stored under the
    // page's digest paired with the layer.
    for (std::uint64_t l = 0; l < rig.shapes.size(); ++l) {
        const page_shape& s = rig.shapes[l];
        for (std::uint64_t i = 0; i < pages; ++i) {
            // An empty `skip` equals no index, so every page is stocked; a set `skip` leaves that
            // one page out of every layer, which is how the MISS test makes one page absent.
            if (skip == i) continue;
            const float value = static_cast<float>(1000 * l + i + 1);
            at::Tensor k = at::full({1, s.page_size, s.n_kv_heads, s.head_dim}, value, at::kFloat);
            // insert_or_assign lets a test stock the same chain again and overwrite what was
            // there.
            rig.store->pages.insert_or_assign(store_key(test_digest(chain, i), l), page{k, -k});
        }
    }
}

// The page hashes are exactly the digests that `stock` files pages under, so a state built from
// the same chain and count finds all its pages in the store.
state state_of(std::uint64_t chain, std::uint64_t pages, std::vector<std::int64_t> tail = {}) {
    state s;
    for (std::uint64_t i = 0; i < pages; ++i) s.page_hashes.push_back(test_digest(chain, i));
    // The tail tokens come after the pages; admission puts them in front of the request's tokens,
    // as AResumedStateForwardsItsTailAgain checks.
    s.tail = std::move(tail);
    return s;
}

request request_of(std::vector<std::int64_t> tokens, state initial = {}) {
    request r;
    r.initial_state = std::move(initial);
    r.tokens = std::move(tokens);
    // A fixed id, so TakesLinesForTheFirstCycle can check that the sequence carries it over.
    r.request_id = 42;
    return r;
}

// No line of any table is held.
bool nothing_held(const kv_cache& cache) {
    // Walks every record of every table and fails on the first one with a non-zero hold count;
    // tests call it after a request has ended, to check that admission and finish released every
    // line they took.
    for (std::uint64_t t = 0; t < cache.n_tables(); ++t)
        for (const auto& r : cache.table(t).records)
            if (r.holds != 0) return false;
    return true;
}

std::vector<std::vector<std::int64_t>> table_of(const sequence& s) {
    // The width comes from layer 0's line list, so table columns past that many are not compared.
    const auto width = static_cast<std::int64_t>(s.lines[0].size());
    // Converted to int64 and made contiguous so that each row can be copied out through a raw
    // pointer.
    const at::Tensor t = s.table.narrow(1, 0, width).to(at::kLong).contiguous();
    std::vector<std::vector<std::int64_t>> rows(t.size(0));
    for (std::int64_t l = 0; l < t.size(0); ++l)
        rows[l].assign(t[l].data_ptr<std::int64_t>(), t[l].data_ptr<std::int64_t>() + width);
    return rows;
}

std::vector<std::vector<std::int64_t>> expected_table(const sequence& s) {
    std::vector<std::vector<std::int64_t>> rows;
    for (const auto& list : s.lines) {
        auto& row = rows.emplace_back();
        for (std::uint32_t line : list) row.push_back(line == none ? 0 : line);
    }
    return rows;
}

// Runs one request's coroutine until it is admitted or has ended. While it
// is admitted, `inspect` sees its sequence; then the test plays the
// write-back and finishes it with `how`. Returns the request's log.
std::shared_ptr<callback_log> admit(scheduler& sched, request req, const std::function<void(sequence&)>& inspect = {},
                                    sequence_outcome how = sequence_outcome::ended, bool cancel = false) {
    // The callbacks go into the request's writer; the shared log outlives the writer, so the test
    // can read it after the request is gone.
    auto [callbacks, log] = testing::recorder();
    // Set before the coroutines start, so the request can see the cancel at its very first poll.
    log->cancel = cancel;
    bool admitted = false;
    // Plays the engine's side: every pass it checks whether the scheduler has made the request
    // active, and it gives up once the request has ended without being admitted.
    auto write_back = [&]() -> task<void> {
        while (sched.active.empty() && !log->ended()) co_await next_pass{};
        // The request ended without admission (OOM, MISS, CANCELLED): there is nothing to finish.
        if (sched.active.empty()) co_return;
        admitted = true;
        sequence& s = *sched.active.front();
        if (inspect) inspect(s);
        // Finish first, then drop the sequence from `active`, then signal `done`; the request's
        // coroutine, woken last, thus finds the sequence finished and no longer active.
        s.finish(how);
        sched.active.clear();
        s.done->signal();
    };
    std::vector<task<void>> roots;
    // The submitted request is the first root, so it runs before the write-back starts polling.
    roots.push_back(sched.submit(std::move(req), result_writer(std::move(callbacks))));
    roots.push_back(write_back());
    testing::run_all(std::move(roots));
    // Whatever the path, the request must end exactly once and its writer must be destroyed by the
    // time both coroutines are done.
    EXPECT_EQ(log->end_count(), 1);
    EXPECT_TRUE(log->destroyed());
    return log;
}

request_error error_of(const callback_log& log) {
    const std::optional<outcome> r = log.result();
    // A missing result or a success adds a non-fatal failure; LOOP_EXITED is returned only so the
    // caller still has an error value to compare.
    if (!r || r->has_value()) ADD_FAILURE() << "the request did not end with an error";
    return r && !r->has_value() ? r->error() : request_error::LOOP_EXITED;
}

// One admission case: prompt length, the cycle size, the token limit, and the lines expected per
// layer.
struct fresh_case {
    std::string name;
    std::uint64_t tokens;
    std::uint64_t cycle_tokens;
    std::optional<std::uint64_t> max_tokens;
    std::uint64_t lines;
};

TEST(Admission, TakesLinesForTheFirstCycle) {
    // Expected lines are the room rounded up to pages of 16, with the room as min(cycle, tokens +
    // max_tokens - 1) per the case names, at least 1: 42 tokens of room take 3 lines, 14 take 1, a
    // 20-token cycle takes 2, 512 take 32.
    const std::vector<fresh_case> cases = {
        {"5 tokens, cycle 512, page 16: 512 / 16", 5, 512, std::nullopt, 32},
        {"max_tokens 10: room min(512, 5 + 10 - 1) = 14", 5, 512, 10, 1},
        {"max_tokens 0 and one token: room 1", 1, 512, 0, 1},
        {"max_tokens 40 and 3 tokens: room 42", 3, 512, 40, 3},
        {"a cycle of 20 tokens", 5, 20, std::nullopt, 2},
        {"max_tokens near 2^64 is no limit", 5, 512, huge, 32},
        {"an endless cycle under max_tokens 10", 5, huge, 10, 1},
    };
    for (const fresh_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so no cached page or held line carries over between cases.
        scheduler_rig rig({.layers = two_layers()});
        scheduler& sched = *rig.sched;
        request req = request_of(std::vector<std::int64_t>(c.tokens, 3));
        req.eviction.cycle_tokens = c.cycle_tokens;
        req.max_tokens = c.max_tokens;
        const auto log = admit(sched, std::move(req), [&](sequence& s) {
            for (std::size_t l = 0; l < 2; ++l) {
                EXPECT_EQ(s.lines[l].size(), c.lines);
                // Without a state no page lies before a window, so every layer holds from its
                // first line.
                EXPECT_EQ(s.first_held[l], 0u);
            }
            EXPECT_EQ(s.table.size(1), static_cast<std::int64_t>(c.lines));
            EXPECT_EQ(table_of(s), expected_table(s));
            // Admission forwards nothing: the whole prompt is still pending.
            EXPECT_EQ(s.pending.size(), c.tokens);
            EXPECT_EQ(s.cycle_start, 0u);
            EXPECT_EQ(s.request_id, 42u);
            EXPECT_EQ(s.max_tokens, c.max_tokens);
            // While the sequence is admitted its writer must still be open; only the end of the
            // sequence closes it.
            EXPECT_EQ(s.writer->ended(), false);
            EXPECT_TRUE(s.done.has_value());
        });
        ASSERT_TRUE(log->result().has_value());
        EXPECT_TRUE(log->result()->has_value());
        // No state pages, so the store is never asked, and after the finish every fresh line is
        // released again.
        EXPECT_TRUE(nothing_held(sched.cache));
        EXPECT_TRUE(rig.store->fetches.empty());
    }
}

TEST(Admission, AnEndlessCycleWithoutTokenLimitIsOutOfRoom) {
    // Lines for the whole cycle cannot be had: the request must not be
    // admitted with none (its writes would land in line 0).
    scheduler_rig rig({.layers = two_layers()});
    request req = request_of({1, 2, 3});
    req.eviction.cycle_tokens = huge;
    // The request submits a three-token prompt with an endless cycle and no max_tokens, so no
    // finite number of lines covers the cycle.
    const auto log = admit(*rig.sched, std::move(req));
    EXPECT_EQ(error_of(*log), request_error::OOM);
    EXPECT_EQ(rig.sched->cache.grown(), 0u);
    EXPECT_TRUE(rig.sched->active.empty());
}

TEST(Admission, AResumedStateForwardsItsTailAgain) {
    using answer = testing::memory_page_store::answer;
    // Both answer modes must give the same admission, whether the store answers inside the call or
    // later from its own thread.
    for (const answer mode : {answer::at_once, answer::from_thread}) {
        SCOPED_TRACE(mode == answer::at_once ? "store answers at once" : "store answers from a thread");
        scheduler_rig rig({.layers = two_layers()});
        rig.store->mode = mode;
        // Three pages of chain 7 in each of the two layers.
        stock(rig, 7, 3);
        request req = request_of({50, 51}, state_of(7, 3, {1, 2, 3, 4, 5, 6, 7}));
        const auto log = admit(*rig.sched, std::move(req), [&](sequence& s) {
            // The state's seven tail tokens come first, then the request's own two tokens.
            EXPECT_EQ(s.pending, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 50, 51}));
            EXPECT_EQ(s.state.page_hashes.size(), 3u);
            EXPECT_TRUE(s.state.tail.empty());
            // The three pages hold 3 · 16 = 48 tokens, so the new cycle starts after them.
            EXPECT_EQ(s.cycle_start, 3 * P);
            EXPECT_EQ(s.tokens_in_cache(P), 3 * P);
            for (std::size_t l = 0; l < 2; ++l) {
                // 3 lines for the state pages plus 32 fresh lines for a 512-token cycle at 16
                // tokens a page.
                ASSERT_EQ(s.lines[l].size(), 3u + 32u);
                // The state pages arrived in their lines.
                for (std::size_t i = 0; i < 3; ++i) {
                    // The pool slot at each page's line must hold exactly what `stock` wrote:
                    // layer 1, page 0 holds 1001 in keys and -1001 in values.
                    const at::Tensor k = rig.sched->kvs[l].k_pool[s.lines[l][i]];
                    EXPECT_TRUE(k.eq(static_cast<float>(1000 * l + i + 1)).all().item<bool>());
                    EXPECT_TRUE(rig.sched->kvs[l].v_pool[s.lines[l][i]].eq(-static_cast<float>(1000 * l + i + 1)).all().item<bool>());
                }
            }
            EXPECT_EQ(table_of(s), expected_table(s));
        });
        ASSERT_TRUE(log->result()->has_value());
        // Nothing was forwarded, so the returned state still has just the three page hashes.
        EXPECT_EQ((*log->result())->page_hashes.size(), 3u);
        ASSERT_EQ(rig.store->fetches.size(), 1u);
        // One fetch for 3 pages in each of 2 layers: all six keys are asked for in a single call.
        EXPECT_EQ(rig.store->fetches[0].size(), 6u);
        EXPECT_TRUE(nothing_held(rig.sched->cache));
    }
}

TEST(Admission, AWindowSkipsThePagesBeforeIt) {
    // Five state pages of 16 tokens and a window of W: (81 - W) / 16 pages
    // lie before it, and eviction must spare (W + 14) / 16 pages, which is
    // not W / 16 when W is no multiple of the page.
    struct row {
        std::int64_t window;
        std::uint64_t window_pages, skipped;
    };
    // 81 is the 80 state tokens plus the one new token. W = 18: (81 - 18) / 16 = 3 pages skipped,
    // (18 + 14) / 16 = 2 spared; W = 17: 64 / 16 = 4 skipped, 31 / 16 = 1 spared; W = 1: all 5
    // skipped, 0 spared.
    const row rows[] = {
        {32, 2, 3},
        {18, 2, 3},
        {17, 1, 4},
        {16, 1, 4},
        {1, 0, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.window);
        // Only layer 1 is windowed here; layer 0 keeps every page, as its first_held of 0 shows.
        scheduler_rig rig({.layers = two_layers(r.window)});
        EXPECT_EQ(rig.sched->max_window_pages, r.window_pages);
        stock(rig, 9, 5);
        request req = request_of({8}, state_of(9, 5));
        // Set below every window's page count, so that raising it to the window's pages is
        // visible.
        req.eviction.n_working = 1;
        const auto log = admit(*rig.sched, std::move(req), [&](sequence& s) {
            // With W = 1 the window needs no page, and n_working stays at the 1 the request asked
            // for.
            EXPECT_EQ(s.eviction.n_working, std::max<std::uint64_t>(1, r.window_pages));  // raised to the window's pages
            EXPECT_EQ(s.first_held, (std::vector<std::uint64_t>{0, r.skipped}));
            ASSERT_EQ(s.lines[1].size(), 5u + 32u);
            EXPECT_EQ(std::vector<std::uint32_t>(s.lines[1].begin(), s.lines[1].begin() + r.skipped),
                      std::vector<std::uint32_t>(r.skipped, none));
            for (std::uint64_t i = r.skipped; i < s.lines[1].size(); ++i) EXPECT_NE(s.lines[1][i], none) << i;
            // The unwindowed layer takes all 5 state pages plus 32 fresh lines.
            EXPECT_EQ(s.lines[0].size(), 5u + 32u);
            const auto table = table_of(s);
            EXPECT_EQ(std::vector<std::int64_t>(table[1].begin(), table[1].begin() + r.skipped),
                      std::vector<std::int64_t>(r.skipped, 0));
            EXPECT_EQ(table, expected_table(s));
        });
        ASSERT_TRUE(log->result()->has_value());
        std::vector<digest> keys;
        // Layer 0 needs all 5 pages, and layer 1 only those from the first unskipped one on; the
        // comparison is by vector, so the store must also be asked in this order.
        for (std::uint64_t i = 0; i < 5; ++i) keys.push_back(store_key(test_digest(9, i), 0));
        for (std::uint64_t i = r.skipped; i < 5; ++i) keys.push_back(store_key(test_digest(9, i), 1));
        ASSERT_EQ(rig.store->fetches.size(), 1u);
        EXPECT_EQ(rig.store->fetches[0], keys);
        // The markers were not released; every held line was.
        EXPECT_TRUE(nothing_held(rig.sched->cache));
    }
}

// The request lives in its coroutine's frame until it ends: the sequence
// takes over its token buffer rather than keeping a second copy.
TEST(Admission, TheSubmittedTokensAreMovedIntoTheSequence) {
    // Once with no tail and once with a five-token tail that must go in front of the tokens.
    for (const std::size_t tail : {0u, 5u}) {
        SCOPED_TRACE(tail);
        scheduler_rig rig({.layers = two_layers()});
        stock(rig, 9, 2);
        std::vector<std::int64_t> tokens(300);
        for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::int64_t>(i % 97);
        tokens.reserve(tokens.size() + tail);  // room for the tail in front
        // The address of the token buffer before the move, to compare with the sequence's buffer.
        const std::int64_t* buffer = tokens.data();
        std::vector<std::int64_t> expected(tail, 3);
        expected.insert(expected.end(), tokens.begin(), tokens.end());
        const auto log = admit(*rig.sched, request_of(std::move(tokens), state_of(9, 2, std::vector<std::int64_t>(tail, 3))),
                               [&](sequence& s) {
                                   EXPECT_EQ(s.pending, expected);
                                   // The same address shows that the sequence owns the submitted
                                   // buffer; a copy, or a reallocation while the tail went in
                                   // front, would give another address.
                                   EXPECT_EQ(s.pending.data(), buffer);
                               });
        ASSERT_TRUE(log->result()->has_value());
    }
}

TEST(Admission, AMissingPageEndsWithMiss) {
    for (const bool failing_store : {false, true}) {
        // Both paths must give MISS: one page missing from the store, or a store that answers no
        // fetch at all.
        SCOPED_TRACE(failing_store ? "a store that answers nothing" : "one page missing");
        scheduler_rig rig({.layers = two_layers()});
        if (failing_store) rig.store->mode = testing::memory_page_store::answer::nothing;
        // The failing store is fully stocked, so its MISS comes from not answering, not from an
        // absent page.
        stock(rig, 3, 4, failing_store ? std::nullopt : std::optional<std::uint64_t>(2));
        const auto log = admit(*rig.sched, request_of({1}, state_of(3, 4)));
        EXPECT_EQ(error_of(*log), request_error::MISS);
        // The lines taken for the pages that did arrive are all released on MISS.
        EXPECT_TRUE(nothing_held(rig.sched->cache));
        EXPECT_TRUE(rig.sched->active.empty());
    }
}

TEST(Admission, NoRoomForTheFirstCycleGivesThePagesBackAndEndsWithOom) {
    {
        // Room for 8 lines per layer: the 2 state pages fit, 32 fresh lines
        // never do, so the request does not even fetch them.
        scheduler_rig rig({.layers = two_layers(), .lines_per_layer = 8});
        stock(rig, 5, 2);
        const auto log = admit(*rig.sched, request_of({1, 2}, state_of(5, 2)));
        EXPECT_EQ(error_of(*log), request_error::OOM);
        // The request fails on its counts before it asks the store for anything.
        EXPECT_TRUE(rig.store->fetches.empty());
        EXPECT_EQ(rig.sched->cache.grown(), 0u);
    }

    // Room for 40 lines per layer, 20 of them held by others: the 2 state
    // pages fit beside them, 32 fresh lines do not.
    scheduler_rig rig({.layers = two_layers(), .lines_per_layer = 40});
    kv_cache& cache = rig.sched->cache;
    // Holds 20 lines in each layer for other users; `others` keeps one list per layer, released at
    // the end of the test.
    const auto others = cache.allocate(20);
    ASSERT_TRUE(others);
    stock(rig, 5, 2);
    const auto log = admit(*rig.sched, request_of({1, 2}, state_of(5, 2)));
    // 40 - 20 leaves 20 lines per layer: the 2 state pages fit, but 2 + 32 = 34 do not.
    EXPECT_EQ(error_of(*log), request_error::OOM);
    // The lines from get are free again (cached), and findable by digest.
    EXPECT_EQ(cache.free_counts(), (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(rig.store->fetches.size(), 1u);

    // A request that needs fewer fresh lines finds the pages on the device.
    request small = request_of({1, 2}, state_of(5, 2));
    // Room min(512, 2 + 4 - 1) = 5 tokens, so one fresh line, and 2 + 1 = 3 lines in each layer.
    small.max_tokens = 4;
    const auto again = admit(*rig.sched, std::move(small), [&](sequence& s) {
        EXPECT_EQ(s.lines[0].size(), 3u);
        // Both cached lines were taken again for the state pages, so no cached line is left free.
        EXPECT_EQ(cache.free_counts(), (std::vector<std::uint64_t>{0, 0}));
    });
    EXPECT_TRUE(again->result()->has_value());
    // Still one fetch: the second request found its pages on the device without asking the store.
    EXPECT_EQ(rig.store->fetches.size(), 1u);
    // The lines held for others are released, so that nothing_held can pass.
    for (std::uint64_t l = 0; l < 2; ++l) cache.release(l, (*others)[l]);
    EXPECT_TRUE(nothing_held(cache));
}

TEST(Admission, TooManyStatePagesEndWithOomBeforeAnyFetch) {
    scheduler_rig rig({.layers = two_layers(), .lines_per_layer = 8});
    // 20 state pages need 20 lines per layer, against 8.
    stock(rig, 5, 20);
    const auto log = admit(*rig.sched, request_of({1}, state_of(5, 20)));
    EXPECT_EQ(error_of(*log), request_error::OOM);
    EXPECT_TRUE(rig.store->fetches.empty());
    EXPECT_EQ(rig.sched->cache.grown(), 0u);
}

// One case for a request that may never fit: prompt length, limits, eviction policy, state pages,
// and whether OOM is expected.
struct hopeless_case {
    std::string name;
    bool windowed;  // a second layer of the same line size, window 32 tokens
    std::uint64_t tokens;
    std::optional<std::uint64_t> max_tokens;
    eviction_policy eviction;
    std::uint64_t state_pages = 0;
    bool oom;
    bool stop_ids = false;  // the engine has a stop id
};

TEST(Admission, ARequestThatCanNeverFitIsOutOfRoomBeforeAnyFetch) {
    // 8 lines per layer of room, 16 in all; a cycle of one page, so the first
    // cycle alone always fits.
    eviction_policy plain;
    plain.cycle_tokens = 16;
    eviction_policy tau = plain;
    tau.evict_tau = 0.5;
    eviction_policy budget = plain;
    budget.max_pages = 4;
    // The case names count 16 tokens a page: 127 prompt tokens plus one forwarded after them make
    // 128 = 8 pages, while 129 need 9. With max_tokens 0 or 1, or a stop id, nothing follows the
    // prompt, so 128 fit. Windowed: 200 + 1 tokens take 13 pages, plus 3 for the window makes 16;
    // 216 + 1 take 14, and 14 + 3 = 17.
    const std::vector<hopeless_case> cases = {
        {"one layer, 127 + 1 tokens: 8 pages fit", false, 127, std::nullopt, plain, 0, false},
        {"one layer, 128 + 1 tokens: 9 pages of 8", false, 128, std::nullopt, plain, 0, true},
        {"no token forwarded after the prompt under max_tokens 1", false, 128, 1, plain, 0, false},
        {"nor under max_tokens 0, which samples none", false, 128, 0, plain, 0, false},
        {"max_tokens 2 forwards one", false, 128, 2, plain, 0, true},
        {"a stop id may end it at its first token, forwarding none", false, 128, std::nullopt, plain, 0, false, true},
        {"129 tokens do not fit even so", false, 129, std::nullopt, plain, 0, true, true},
        {"eviction by tau may make room", false, 128, std::nullopt, tau, 0, false},
        {"a page budget may make room", false, 128, std::nullopt, budget, 0, false},
        {"state pages count", false, 1, std::nullopt, plain, 8, true},
        {"a window needs 3 of its pages: 13 + 3 of 16", true, 200, std::nullopt, plain, 0, false},
        {"14 + 3 of 16", true, 216, std::nullopt, plain, 0, true},
    };
    for (const hopeless_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kv_layer> layers{testing::fake_layer(1, 4, 1)};
        if (c.windowed) layers.push_back(testing::fake_layer(1, 4, 1, false, 32));
        scheduler_rig rig({.layers = layers, .lines_per_layer = 8});
        // The prompt's tokens are all 3, so this stop id only matters for what may be sampled
        // after the prompt.
        if (c.stop_ids) rig.sched->stop_ids = {7};
        if (c.state_pages) stock(rig, 5, c.state_pages);
        request req = request_of(std::vector<std::int64_t>(c.tokens, 3), state_of(5, c.state_pages));
        req.max_tokens = c.max_tokens;
        req.eviction = c.eviction;
        bool admitted = false;
        const auto log = admit(*rig.sched, std::move(req), [&](sequence&) { admitted = true; });
        // Admitted exactly when the case expects it to fit.
        EXPECT_EQ(admitted, !c.oom);
        if (c.oom) {
            EXPECT_EQ(error_of(*log), request_error::OOM);
            // A request that can never fit fails on counts alone: no store call is made.
            EXPECT_TRUE(rig.store->fetches.empty());
            EXPECT_EQ(rig.sched->cache.grown(), 0u);
        }
    }
}

TEST(Admission, ACancelledRequestEndsBeforeAnyStoreCall) {
    scheduler_rig rig({.layers = two_layers()});
    stock(rig, 4, 3);
    // The cancel is set before the request runs.
    const auto log = admit(*rig.sched, request_of({1}, state_of(4, 3)), {}, sequence_outcome::ended, /*cancel=*/true);
    EXPECT_EQ(error_of(*log), request_error::CANCELLED);
    // A single poll: the request checks for a cancel once, before any fetch or allocation.
    EXPECT_EQ(log->polls(), 1u);
    EXPECT_TRUE(rig.store->fetches.empty());
    EXPECT_EQ(rig.sched->cache.grown(), 0u);
    EXPECT_TRUE(rig.sched->active.empty());
}

TEST(Admission, ACancelWhileThePagesAreFetchedEndsAtOnceAndTheirLinesComeBackLater) {
    scheduler_rig rig({.layers = two_layers()});
    kv_cache& cache = rig.sched->cache;
    stock(rig, 7, 2);
    rig.store->mode = testing::memory_page_store::answer::from_thread;
    // The store's thread holds its answer until this latch is counted down, so the fetch is still
    // under way when the cancel comes.
    rig.store->answer_gate = std::make_shared<std::latch>(1);
    auto [callbacks, log] = testing::recorder();
    bool fetched_when_ended = false;
    // The user cancels from a thread of its own, as Python does.
    std::atomic<bool> fetching{false};
    // Waits for the fetch to be issued, then cancels from outside the loop's thread.
    std::thread canceller([&] {
        while (!fetching) std::this_thread::yield();
        log->cancel_now();
    });
    auto user = [&]() -> task<void> {
        while (rig.store->fetches.empty()) co_await next_pass{};
        fetching = true;
        while (!log->ended()) co_await next_pass{};
        fetched_when_ended = cache.pool_of(0).loading.size() == 2;  // still on its way
        // Only now is the store's answer let through, after the request has already ended.
        rig.store->answer_gate->count_down();
        while (!nothing_held(cache)) co_await next_pass{};
    };
    std::vector<task<void>> roots;
    roots.push_back(rig.sched->submit(request_of({1}, state_of(7, 2)), result_writer(std::move(callbacks))));
    roots.push_back(user());
    // A cancel that the fetch does not hear of would wait for the gate forever.
    testing::within(std::chrono::seconds(20), [&] { testing::run_all(std::move(roots)); });
    canceller.join();

    EXPECT_EQ(error_of(*log), request_error::CANCELLED);
    EXPECT_EQ(log->end_count(), 1);
    EXPECT_TRUE(fetched_when_ended);
    EXPECT_TRUE(rig.sched->active.empty());
    // The late answer went into the cache: the pages are findable, their
    // lines free, and nothing is left loading.
    EXPECT_EQ(rig.store->fetches.size(), 1u);
    for (std::uint64_t l = 0; l < 2; ++l) {
        // Both pages from the late answer sit in each layer's cache, with no load left open.
        EXPECT_EQ(cache.pool_of(l).resident.size(), 2u);
        EXPECT_TRUE(cache.pool_of(l).loading.empty());
    }
}

TEST(Admission, TheFinishedSequencesOutcomeEndsTheRequest) {
    struct row {
        sequence_outcome how;
        std::optional<request_error> error;  // empty: ends with its state
    };
    // Each outcome of the finished sequence maps to how the request ends: ended returns the state,
    // cancelled gives CANCELLED, and no_room gives OOM.
    for (const row& r : {row{sequence_outcome::ended, std::nullopt}, row{sequence_outcome::cancelled, request_error::CANCELLED},
                         row{sequence_outcome::no_room, request_error::OOM}}) {
        scheduler_rig rig({.layers = two_layers()});
        stock(rig, 6, 2);
        const auto log = admit(*rig.sched, request_of({9}, state_of(6, 2)), {}, r.how);
        if (r.error) {
            EXPECT_EQ(error_of(*log), *r.error);
        } else {
            ASSERT_TRUE(log->result()->has_value());
            // Nothing was forwarded, so the returned page hashes are the state's own.
            EXPECT_EQ((*log->result())->page_hashes, state_of(6, 2).page_hashes);
        }
        // Whatever the outcome, every line is released.
        EXPECT_TRUE(nothing_held(rig.sched->cache));
    }
}

TEST(Admission, WakesTheWaitingBatchBuilder) {
    scheduler_rig rig({.layers = two_layers()});
    scheduler& sched = *rig.sched;
    auto [callbacks, log] = testing::recorder();
    std::optional<batch> built;
    auto builder = [&]() -> task<void> {
        built.emplace(co_await sched.build_batch());
        // Play the write-back: finish the one sequence.
        sequence& s = *sched.active.front();
        s.finish(sequence_outcome::ended);
        sched.active.clear();
        s.done->signal();
    };
    std::vector<task<void>> roots;
    // The builder is the first root, so it is already waiting on an empty scheduler when the
    // request is submitted.
    roots.push_back(builder());
    roots.push_back(sched.submit(request_of({4, 5, 6, 7, 8}), result_writer(std::move(callbacks))));
    testing::run_all(std::move(roots));

    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(built->entries.size(), 1u);
    // The five-token prompt is forwarded whole in the first batch and samples.
    EXPECT_EQ(built->entries[0].n_tokens, 5u);
    EXPECT_TRUE(built->entries[0].sample);
    // Once the builder is woken, the event it waited on is gone.
    EXPECT_FALSE(sched.work_available.has_value());
    EXPECT_TRUE(log->wait_for_end());
}

}  // namespace
}  // namespace vantorel
