// The rule by which admission refuses a request that could never get its KV
// lines, held against what the request does alone in the engine: every
// request it admits reaches its first token (and forwards it, unless a stop
// id may end it there), and every request it refuses ends OOM before any
// fetch or step, while the same request, past the rule, never gets there.
#include "next_pass.h"
#include "sanitized_build.h"
#include "step_rig.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using testing::fake_layer;
using testing::job;
using testing::step_rig;
using testing::step_setup;

// KV layers as a Gemma 4 model plans them: sliding layers with two KV heads
// of 16 channels and a window of 100 tokens (no whole number of pages), each
// run of them followed by a full-attention layer with one KV head of 32
// channels whose keys are its values, so that its lines are half as long and
// come from a table of their own, carved between the sliding layers' lines.
std::vector<kv_layer> gemma4_layers() {
    const kv_layer sliding = fake_layer(2, 16, 4, false, 100);
    const kv_layer full = fake_layer(1, 32, 4, true);
    return {sliding, sliding, full, sliding, sliding, full};
}

struct setting {
    std::string plan;  // "one layer" or "Gemma 4"
    std::uint64_t page_size;
    std::uint64_t cycle_tokens;
    std::uint64_t kv_cache_bytes;
    bool stop_ids = false;
    std::optional<std::uint64_t> max_tokens{};

    std::string name() const {
        return plan + ", page " + std::to_string(page_size) + ", cycle " + std::to_string(cycle_tokens) + ", " +
               std::to_string(kv_cache_bytes) + " bytes" + (stop_ids ? ", stop ids" : "") +
               (max_tokens ? ", max_tokens " + std::to_string(*max_tokens) : "");
    }
};

std::unique_ptr<step_rig> rig_for(const setting& s) {
    step_setup setup;
    setup.model.layers = s.plan == "Gemma 4" ? gemma4_layers() : std::vector<kv_layer>{fake_layer(1, 4, 1)};
    setup.model.page_size = static_cast<std::int64_t>(s.page_size);
    setup.kv_cache_bytes = s.kv_cache_bytes;
    if (s.stop_ids) setup.stop_ids = {96};
    return std::make_unique<step_rig>(setup);
}

// Line bytes of the plan: of one line of every layer, of one of every
// layer without a window, and of its shortest line.
struct line_sizes {
    std::uint64_t every = 0, unwindowed = 0, shortest = 0;
};

line_sizes sizes_of(setting s) {
    s.kv_cache_bytes = std::uint64_t{1} << 20;
    const std::unique_ptr<step_rig> rig = rig_for(s);
    line_sizes sizes{.every = 0, .unwindowed = 0, .shortest = UINT64_MAX};
    for (std::size_t l = 0; l < rig->shapes.size(); ++l) {
        const std::uint64_t bytes = line_bytes(rig->shapes[l]);
        sizes.every += bytes;
        if (!rig->setup.model.layers[l].sliding_window) sizes.unwindowed += bytes;
        sizes.shortest = std::min(sizes.shortest, bytes);
    }
    return sizes;
}

// A request forwarding `tokens` after `initial`. `unruled` gives it a policy
// that may evict but never does, its working pages covering any view: it
// takes its lines just as it would without, while the rule, which judges
// only requests that never evict, lets it in.
job request_for(const setting& s, std::vector<std::int64_t> tokens, bool unruled, state initial = {}) {
    job j = testing::make_job(std::move(tokens));
    j.req.initial_state = std::move(initial);
    j.req.max_tokens = s.max_tokens;
    j.req.eviction.cycle_tokens = s.cycle_tokens;
    if (unruled) {
        j.req.eviction.evict_tau = 0.5;
        j.req.eviction.n_working = std::uint64_t{1} << 40;
    }
    return j;
}

// Whether the rule lets the request of `m` prompt tokens into a fresh
// engine: admission alone, the request then finished by hand before any step.
bool admits(const setting& s, std::uint64_t m) {
    const std::unique_ptr<step_rig> rig = rig_for(s);
    scheduler& sched = *rig->sched;
    job j = request_for(s, testing::iota_tokens(m), false);
    bool admitted = false;
    auto finish = [&]() -> task<void> {
        while (sched.active.empty() && !j.log->ended()) co_await testing::next_pass{};
        if (sched.active.empty()) co_return;
        admitted = true;
        sequence& seq = *sched.active.front();
        seq.finish(sequence_outcome::cancelled);
        sched.active.clear();
        seq.done->signal();
    };
    std::vector<task<void>> roots;
    roots.push_back(sched.submit(std::move(j.req), result_writer(std::move(j.callbacks))));
    roots.push_back(finish());
    testing::run_all(std::move(roots));
    return admitted;
}

// The tokens that show a request got its lines: its first, and the next one
// too unless a stop id may end it at the first (the first was then
// forwarded); no more than max_tokens.
std::size_t wanted_tokens(const setting& s) {
    const std::size_t want = s.stop_ids ? 1 : 2;
    return s.max_tokens ? std::min<std::size_t>(want, *s.max_tokens) : want;
}

struct run {
    bool oom;      // ended OOM
    bool refused;  // ended OOM before any step or fetch of its own
    bool reached;  // reported the wanted tokens
};

// The job alone in the rig's engine, through whole steps, until it has
// reported the wanted tokens (then it is cancelled) or has ended.
run run_in(step_rig& rig, const setting& s, job j) {
    const std::uint64_t steps = rig.model->controls()->steps_started();
    const std::size_t fetches = rig.pages().fetches.size();
    const std::size_t want = wanted_tokens(s);
    j.log->cancel_after_tokens = want;
    testing::run_job(*rig.sched, j);
    const std::optional<outcome> result = j.log->result();
    const bool oom = result && !result->has_value() && result->error() == request_error::OOM;
    return {.oom = oom,
            .refused = oom && rig.model->controls()->steps_started() == steps && rig.pages().fetches.size() == fetches,
            .reached = j.log->tokens().size() >= want};
}

run run_alone(const setting& s, std::uint64_t m, bool unruled) {
    return run_in(*rig_for(s), s, request_for(s, testing::iota_tokens(m), unruled));
}

// Whether the request of `m` prompt tokens, alone in a fresh engine, does as
// the rule says: admitted, it reaches its tokens; refused, it ends before any
// step, and past the rule it runs out of lines before it reaches them.
void check_alone(const setting& s, std::uint64_t m, bool admitted) {
    SCOPED_TRACE(m);
    const run ruled = run_alone(s, m, false);
    EXPECT_EQ(ruled.refused, !admitted);
    if (admitted) {
        EXPECT_TRUE(ruled.reached) << "admitted, yet short of lines alone";
        return;
    }
    const run unruled = run_alone(s, m, true);
    EXPECT_FALSE(unruled.reached) << "refused, yet it gets its lines";
    EXPECT_TRUE(unruled.oom) << "refused, yet past the rule it ends otherwise than OOM";
}

// The fake model's tensors are tiny: torch's intra-op threads would only
// spin against each other, and make the hundreds of runs here crawl.
struct one_intra_op_thread {
    one_intra_op_thread() { at::set_num_threads(1); }
    ~one_intra_op_thread() { at::set_num_threads(before); }
    one_intra_op_thread(const one_intra_op_thread&) = delete;
    one_intra_op_thread& operator=(const one_intra_op_thread&) = delete;
    int before = at::get_num_threads();
};

// Cache sizes below, at and between whole cycles of one line per layer (and
// a shortest line short of and beyond one of them); for every stop-id and
// max_tokens setting, the prompts on both sides of each point where the
// rule's answer changes, around the first cycle multiple and the last one
// admitted, of one token and of as many as the cache holds. The table must
// hold requests refused although their prompt (and first token) would fit.
TEST(HopelessRequests, AdmittedOnesReachTheirFirstTokenAloneAndRefusedOnesCouldNot) {
    const one_intra_op_thread threads;
    struct plan_sizes {
        std::string plan;
        std::uint64_t page_size, cycle_tokens;
        std::vector<double> cycles;  // cache sizes in cycles of one line per layer
    };
    const std::vector<plan_sizes> plans = {
        {"one layer", 16, 512, {0.5, 1, 1.5, 2, 2.5}},
        {"one layer", 32, 256, {0.5, 1, 1.5, 2.25}},
        {"Gemma 4", 16, 64, {0.5, 1, 1.5, 2, 3, 4.5}},
        {"Gemma 4", 16, 512, {0.5, 1, 1.5, 2}},
        {"Gemma 4", 32, 128, {1, 1.5, 2.5, 4}},
    };
    std::size_t admitted = 0, refused = 0, refused_though_the_prompt_fits = 0;
    // Under a sanitizer every seventh setting runs: 7 and the four stop-id
    // and max_tokens settings of a cache size are coprime, so each comes up.
    std::size_t settings = 0;
    for (const plan_sizes& p : plans) {
        setting s{.plan = p.plan, .page_size = p.page_size, .cycle_tokens = p.cycle_tokens, .kv_cache_bytes = 0};
        const line_sizes lines = sizes_of(s);
        const std::uint64_t T = p.cycle_tokens;
        for (const double cycles : p.cycles) {
            const auto pages = static_cast<std::uint64_t>(cycles * static_cast<double>(T / p.page_size));
            for (const std::int64_t nudge : {-1, 0, 1}) {
                if (nudge != 0 && cycles != 1.5) continue;
                s.kv_cache_bytes = pages * lines.every + static_cast<std::uint64_t>(nudge) * lines.shortest;
                for (const bool stop_ids : {false, true}) {
                    for (const auto max_tokens : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{20}}) {
                        if (testing::sanitized_build && settings++ % 7 != 0) continue;
                        s.stop_ids = stop_ids;
                        s.max_tokens = max_tokens;
                        SCOPED_TRACE(s.name());
                        // No longer prompt fits in the layers without a window.
                        const std::uint64_t fill = s.kv_cache_bytes / lines.unwindowed * p.page_size;
                        std::vector<bool> verdict(fill + 3);
                        std::uint64_t last_admitted = 0;
                        for (std::uint64_t m = 1; m <= fill + 2; ++m)
                            if ((verdict[m] = admits(s, m))) last_admitted = m;
                        ASSERT_LE(last_admitted, fill);
                        std::set<std::uint64_t> prompts{1, fill};
                        for (std::uint64_t m = 1; m <= last_admitted; ++m)
                            if (verdict[m] != verdict[m + 1]) prompts.insert({m, m + 1});
                        for (const std::uint64_t k : {T, std::max(T, (last_admitted + 1) / T * T)})
                            if (k <= fill) prompts.insert({k - 1, k, k + 1});
                        for (const std::uint64_t m : prompts) {
                            check_alone(s, m, verdict[m]);
                            if (verdict[m]) {
                                ++admitted;
                                continue;
                            }
                            ++refused;
                            const std::uint64_t forwarded = m + (stop_ids ? 0 : 1);
                            if (p.plan == "one layer" &&
                                (forwarded + p.page_size - 1) / p.page_size * lines.every <= s.kv_cache_bytes)
                                ++refused_though_the_prompt_fits;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(admitted, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_GT(refused_though_the_prompt_fits, 0u);
}

// Lines once carved for one line size serve only that size: after a request
// that took a long cycle's lines in every layer, most of the cache is the
// sliding layers' and stays theirs, and a long prompt whose full-attention
// layer needs more lines than were carved for it, which a fresh engine
// serves, can no longer be served.
TEST(HopelessRequests, TheLinesEarlierRequestsCarvedCount) {
    const one_intra_op_thread threads;
    // Room for 128 lines of every layer, just: the long cycle carves them all.
    setting s{.plan = "Gemma 4", .page_size = 16, .cycle_tokens = 64, .kv_cache_bytes = 0};
    s.kv_cache_bytes = 128 * sizes_of(s).every;
    const std::uint64_t full_lines = 128;
    struct row {
        std::uint64_t prompt;
        bool after_a_long_cycle;
        bool admitted;
    };
    // Then each full-attention layer has 128 lines, 2,048 tokens: a prompt of
    // 1,900 and a cycle of 64 more fit, one of 2,200 does not.
    const std::vector<row> rows = {
        {1900, false, true}, {2200, false, true}, {1900, true, true}, {2200, true, false}};
    ASSERT_LT(1900 + 64 + 1, full_lines * 16);
    ASSERT_GT(2200, full_lines * 16);
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.prompt) + (r.after_a_long_cycle ? " tokens after a long cycle" : " tokens"));
        for (const bool unruled : {false, true}) {
            if (unruled && r.admitted) continue;
            const std::unique_ptr<step_rig> rig = rig_for(s);
            if (r.after_a_long_cycle) {
                setting first = s;
                first.cycle_tokens = full_lines * 16;
                ASSERT_TRUE(run_in(*rig, first, request_for(first, {5}, false)).reached);
                EXPECT_EQ(rig->sched->cache.grown(), s.kv_cache_bytes);
            }
            const run got = run_in(*rig, s, request_for(s, testing::iota_tokens(r.prompt), unruled));
            if (unruled) {
                EXPECT_FALSE(got.reached) << "refused, yet it gets its lines";
                EXPECT_TRUE(got.oom) << "refused, yet past the rule it ends otherwise than OOM";
            } else {
                EXPECT_EQ(got.refused, !r.admitted);
                EXPECT_EQ(got.reached, r.admitted);
            }
        }
    }
}

// A resumed request's state pages count, and its tail, forwarded again,
// counts toward its first cycle; refused, it fetches nothing.
TEST(HopelessRequests, AResumedRequestIsRefusedBeforeItFetchesItsPages) {
    const one_intra_op_thread threads;
    // 60 lines: 18 state pages and a cycle of 32 lines fit, and the next cycle's do not.
    setting s{.plan = "one layer", .page_size = 16, .cycle_tokens = 512, .kv_cache_bytes = 0};
    s.kv_cache_bytes = 60 * sizes_of(s).every;
    // 300 tokens leave 18 full pages and a tail of 12, all in the store.
    const std::unique_ptr<step_rig> source = rig_for(s);
    job first = request_for(s, testing::iota_tokens(300), false);
    first.req.max_tokens = 1;
    testing::run_job(*source->sched, first);
    const std::optional<outcome> result = first.log->result();
    ASSERT_TRUE(result && result->has_value());
    const state resumed = **result;
    ASSERT_EQ(resumed.page_hashes.size(), 18u);
    ASSERT_EQ(resumed.tail.size(), 12u);

    struct row {
        std::uint64_t tokens;
        bool admitted;
    };
    // The tail and 499 tokens, then the first token: 512 forwarded, all in the first cycle.
    for (const row& r : {row{499, true}, row{500, false}, row{900, false}}) {
        SCOPED_TRACE(r.tokens);
        for (const bool unruled : {false, true}) {
            if (unruled && r.admitted) continue;
            const std::unique_ptr<step_rig> rig = rig_for(s);
            rig->pages().pages = source->pages().pages;
            const run got = run_in(*rig, s, request_for(s, testing::iota_tokens(r.tokens, 7), unruled, resumed));
            if (unruled) {
                EXPECT_FALSE(got.reached) << "refused, yet it gets its lines";
                EXPECT_TRUE(got.oom) << "refused, yet past the rule it ends otherwise than OOM";
                EXPECT_EQ(rig->pages().fetches.size(), 1u);
            } else {
                EXPECT_EQ(got.refused, !r.admitted);
                EXPECT_EQ(got.reached, r.admitted);
            }
        }
    }
}

}  // namespace
}  // namespace vantorel
