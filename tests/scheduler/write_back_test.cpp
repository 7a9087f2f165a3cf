// The write-back through whole steps: tokens into the tail, chained page
// digests, one store hand-over per step with its owners, stop ids, token
// limits, cancellation, and the order of the callbacks within a step.
#include "digest.h"
#include "failing_cpu_allocator.h"
#include "scheduler_values.h"
#include "step_rig.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <vector>

namespace vantorel {
namespace {

using testing::callback_kind;
using testing::job;
using testing::make_job;
using testing::run_job;
using testing::run_jobs;
using testing::step_hooks;
using testing::step_rig;
using testing::step_setup;

using testing::two_layers;

// Only the model's layers and the per-step prefill budget change; the default budget of 512 lets
// every prompt in these tests prefill in a single step.
step_setup two_layer_setup(std::uint64_t budget = 512) {
    step_setup s;
    s.model.layers = two_layers();
    s.prefill_tokens_per_step = budget;
    return s;
}

// Copies the half-open range [from, to) of v, so from <= to <= v.size() must hold.
std::vector<std::int64_t> slice(const std::vector<std::int64_t>& v, std::size_t from, std::size_t to) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The state a request with this view (every forwarded token) ends with.
state state_of_view(const step_rig& rig, const std::vector<std::int64_t>& view) {
    state s;
    // Digests are chained from the rig's root over the view's whole pages of P tokens; the tail is
    // whatever follows the last covered page, e.g. 17 tokens with P = 16 give one digest and a
    // tail of one token.
    s.page_hashes = make_page_digests(rig.root, view, rig.P());
    s.tail = slice(view, s.page_hashes.size() * rig.P(), view.size());
    return s;
}

// What a page's host copy of KV layer `layer` holds, slot by slot: every
// head and channel as the fake model wrote it for the slot's token.
void expect_page_holds(const page& p, std::size_t layer, const std::vector<std::int64_t>& tokens) {
    // Both halves are compared as doubles so that the exact-equality checks below work whatever kv
    // dtype the rig was built with.
    const at::Tensor k = p.k.to(at::kDouble);
    const at::Tensor v = p.v.to(at::kDouble);
    // Dimension 1 indexes the page's slots, so the page must hold exactly one slot per expected
    // token.
    ASSERT_EQ(k.size(1), static_cast<std::int64_t>(tokens.size()));
    for (std::int64_t slot = 0; slot < k.size(1); ++slot)
        for (std::int64_t h = 0; h < k.size(2); ++h)
            for (std::int64_t d = 0; d < k.size(3); ++d) {
                const std::int64_t t = tokens[static_cast<std::size_t>(slot)];
                ASSERT_EQ(k[0][slot][h][d].item<double>(), testing::fake_key(t, h, d)) << slot << " " << h << " " << d;
                // Unlike the key, the expected value depends on the layer, which is how a page
                // from the wrong layer would be caught.
                ASSERT_EQ(v[0][slot][h][d].item<double>(), testing::fake_value(t, layer, false, h, d))
                    << slot << " " << h << " " << d;
            }
}

TEST(WriteBack, TenTailTokensAndASevenTokenChunkMakeOnePage) {
    // A budget of 10 splits the 17-token prompt over two steps, 10 then 7, and max_tokens = 1 ends
    // the request once the prompt is in.
    step_rig rig(two_layer_setup(10));
    const std::vector<std::int64_t> prompt = testing::iota_tokens(17);
    job j = make_job(prompt, 7);
    j.req.max_tokens = 1;
    std::vector<std::size_t> puts, pages, tails;
    // After every write-back this hook records the running count of store hand-overs and the first
    // entry's page count and tail length, one value per step.
    const step_hooks hooks{.after_write_back = [&](batch& b) {
        puts.push_back(rig.pages().puts.size());
        pages.push_back(b.entries[0].seq->state.page_hashes.size());
        tails.push_back(b.entries[0].seq->state.tail.size());
    }};
    run_job(*rig.sched, j, hooks);

    // 10 tokens make no page and no store call; 7 more fill one page and leave 1.
    EXPECT_EQ(puts, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(pages, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(tails, (std::vector<std::size_t>{10, 1}));

    // The expected state comes from the prompt alone, because the single sampled token is reported
    // but never forwarded.
    const state want = state_of_view(rig, prompt);
    ASSERT_EQ(want.page_hashes.size(), 1u);
    ASSERT_TRUE(j.log->result() && j.log->result()->has_value());
    EXPECT_EQ((*j.log->result())->page_hashes, want.page_hashes);
    EXPECT_EQ((*j.log->result())->tail, (std::vector<std::int64_t>{prompt[16]}));

    const auto& put = rig.pages().puts[0];
    // One key per layer for the one page, in layer order.
    EXPECT_EQ(put.keys, (std::vector<digest>{store_key(want.page_hashes[0], 0), store_key(want.page_hashes[0], 1)}));
    ASSERT_EQ(put.owners.size(), 2u);
    for (std::uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(put.owners[i].owner, 7u);
        // page_index is the page's position within the hand-over: 0 for layer 0 and 1 for layer 1
        // here.
        EXPECT_EQ(put.owners[i].page_index, i);
        // Both layers' copies must hold the first 16 prompt tokens; the 17th token stays in the
        // tail.
        expect_page_holds(put.pages[i], i, slice(prompt, 0, 16));
    }
}

TEST(WriteBack, TwoProducersOfOneStepShareOneHandOverFirstEntryFirst) {
    step_rig rig(two_layer_setup());
    const std::vector<std::int64_t> a = testing::iota_tokens(20, 1), b = testing::iota_tokens(40, 30);
    std::vector<job> jobs;
    jobs.push_back(make_job(a, 5));
    jobs.push_back(make_job(b, 9));
    for (job& j : jobs) j.req.max_tokens = 1;
    const std::size_t steps = run_jobs(*rig.sched, jobs);
    // Both prompts, 60 tokens in all, fit in the 512-token budget, and max_tokens = 1 ends both
    // requests after that first step.
    EXPECT_EQ(steps, 1u);

    const std::vector<digest> da = make_page_digests(rig.root, a, 16), db = make_page_digests(rig.root, b, 16);
    ASSERT_EQ(da.size(), 1u);
    ASSERT_EQ(db.size(), 2u);  // 40 tokens on an empty tail: two pages at once
    ASSERT_EQ(rig.pages().puts.size(), 1u);
    const auto& put = rig.pages().puts[0];
    std::vector<digest> keys;
    for (std::uint64_t l = 0; l < 2; ++l)
        for (const digest& d : {da[0], db[0], db[1]}) keys.push_back(store_key(d, l));
    EXPECT_EQ(put.keys, keys);
    const std::uint64_t owner[] = {5, 9, 9};
    const std::vector<std::int64_t> content[] = {slice(a, 0, 16), slice(b, 0, 16), slice(b, 16, 32)};
    ASSERT_EQ(put.owners.size(), 6u);
    // Within the six pages, i % 3 picks the page within a layer (and so its owner and content) and
    // i / 3 picks the layer.
    for (std::uint64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(put.owners[i].owner, owner[i % 3]) << i;
        EXPECT_EQ(put.owners[i].page_index, i);
        expect_page_holds(put.pages[i], i / 3, content[i % 3]);
    }
    EXPECT_EQ((*jobs[1].log->result())->page_hashes, db);
}

// Without a host store the hand-over copies into ordinary CPU memory; when
// that runs out, the step's producers end with OOM after the tokens they
// reported, the others go on, and every line goes back.
TEST(WriteBack, AFailedHandOverEndsTheProducersWithOom) {
    step_rig rig(two_layer_setup());
    // A's 40 tokens make two pages in step 1, and B's 5 tokens make none; with at most 3 forwarded
    // tokens, B never reaches 16 and never fills a page.
    const std::vector<std::int64_t> a = testing::iota_tokens(40, 1), b = testing::iota_tokens(5, 50);
    std::vector<job> jobs;
    jobs.push_back(make_job(a, 5));
    jobs.push_back(make_job(b, 9));
    for (job& j : jobs) j.req.max_tokens = 4;
    testing::failing_cpu_allocator allocator;
    std::size_t step = 0;
    const step_hooks hooks{.after_launch = [&](batch&) {
                               // The allocator is armed only after step 1's launch, so that step's
                               // hand-over copy fails; the after_write_back check shows that the
                               // armed failure was used up within the same step.
                               if (step++ == 0) allocator.arm();  // A's two new pages
                           },
                           .after_write_back = [&](batch&) { EXPECT_FALSE(allocator.armed()); }};
    run_jobs(*rig.sched, jobs, hooks);

    EXPECT_EQ(allocator.failures(), 1);
    // The failed hand-over never reaches the store, and no later step has a page to hand over.
    EXPECT_TRUE(rig.pages().puts.empty());
    // A keeps only the token it reported in step 1 before the failure, and it ends with no cycle
    // ends.
    EXPECT_EQ(jobs[0].log->tokens(), testing::greedy_tokens(rig.setup.model, a, 1));
    EXPECT_EQ(*jobs[0].log->result(), std::unexpected(request_error::OOM));
    EXPECT_TRUE(jobs[0].log->cycles().empty());
    // B is not a producer in the failing step, so it still runs to its limit of 4 tokens and ends
    // with a result.
    EXPECT_EQ(jobs[1].log->tokens(), testing::greedy_tokens(rig.setup.model, b, 4));
    ASSERT_TRUE(jobs[1].log->result() && jobs[1].log->result()->has_value());
    // Every record in every cache table must be back at zero holds once both requests have ended.
    for (std::size_t t = 0; t < rig.sched->cache.n_tables(); ++t)
        for (const auto& r : rig.sched->cache.table(t).records) EXPECT_EQ(r.holds, 0);
}

TEST(WriteBack, AStopIdEndsTheRequestWithoutForwardingIt) {
    const std::vector<std::int64_t> prompt = testing::iota_tokens(20);
    const std::vector<std::int64_t> greedy = testing::greedy_tokens(step_setup{}.model, prompt, 3);
    // The first two greedy tokens must differ, so that stopping on greedy[1] cannot already
    // trigger on greedy[0].
    ASSERT_NE(greedy[0], greedy[1]);
    step_setup setup;
    setup.stop_ids = {greedy[1], 96};
    step_rig rig(setup);
    job j = make_job(prompt);
    run_job(*rig.sched, j);

    // The stop token is still reported as a token, but only greedy[0] joins the forwarded view.
    EXPECT_EQ(j.log->tokens(), slice(greedy, 0, 2));
    std::vector<std::int64_t> view = prompt;
    view.push_back(greedy[0]);
    ASSERT_TRUE(j.log->result() && j.log->result()->has_value());
    const state want = state_of_view(rig, view);
    EXPECT_EQ((*j.log->result())->page_hashes, want.page_hashes);
    EXPECT_EQ((*j.log->result())->tail, want.tail);
}

TEST(WriteBack, TokenLimitsEndTheRequestAfterTheLastToken) {
    const std::vector<std::int64_t> prompt = testing::iota_tokens(30);
    // The limits cover several tokens, none, and exactly one.
    for (const std::uint64_t limit : {3u, 0u, 1u}) {
        SCOPED_TRACE(limit);
        step_rig rig;
        job j = make_job(prompt);
        j.req.max_tokens = limit;
        run_job(*rig.sched, j);

        const std::vector<std::int64_t> greedy = testing::greedy_tokens(rig.setup.model, prompt, limit);
        EXPECT_EQ(j.log->tokens(), greedy);
        // Every token but the last was forwarded.
        std::vector<std::int64_t> view = prompt;
        // The guard keeps greedy.end() - 1 from running before begin() when the limit is 0; with a
        // limit of 1 the only token is not forwarded.
        if (limit > 1) view.insert(view.end(), greedy.begin(), greedy.end() - 1);
        ASSERT_TRUE(j.log->result() && j.log->result()->has_value());
        const state want = state_of_view(rig, view);
        EXPECT_EQ((*j.log->result())->page_hashes, want.page_hashes);
        EXPECT_EQ((*j.log->result())->tail, want.tail);
        const auto events = j.log->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, callback_kind::end);
        // Exactly one token callback per allowed token, and the end callback comes last.
        EXPECT_EQ(std::ranges::count(events, callback_kind::token, &testing::callback_event::kind),
                  static_cast<std::ptrdiff_t>(limit));
    }
}

TEST(WriteBack, ARequestCancelledDuringAStepStillGetsThatStepsToken) {
    step_rig rig;
    std::vector<job> jobs;
    jobs.push_back(make_job(testing::iota_tokens(5), 1));
    jobs.push_back(make_job(testing::iota_tokens(5, 40), 2));
    jobs[1].req.max_tokens = 4;
    // This log is kept by pointer so the hooks can set cancel mid-run while jobs stays owned by
    // run_jobs.
    const std::shared_ptr<testing::callback_log> cancelled = jobs[0].log;
    int step = 0;
    const step_hooks hooks{.after_launch = [&](batch&) {
        // The flag is set after step 2's launch but before its write-back, so that step's token is
        // still delivered.
        if (++step == 2) cancelled->cancel = true;  // while step 2 is in flight
    }};
    run_jobs(*rig.sched, jobs, hooks);

    // One token from step 1 and one from the in-flight step 2, then the CANCELLED end.
    EXPECT_EQ(cancelled->tokens().size(), 2u);
    ASSERT_TRUE(cancelled->result().has_value());
    EXPECT_EQ(*cancelled->result(), std::unexpected(request_error::CANCELLED));
    const auto events = cancelled->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, callback_kind::token);
    EXPECT_EQ(events[2].kind, callback_kind::end);
    // Its neighbour goes on undisturbed.
    EXPECT_EQ(jobs[1].log->tokens(), testing::greedy_tokens(rig.setup.model, testing::iota_tokens(5, 40), 4));
    EXPECT_TRUE(jobs[1].log->result()->has_value());
}

// Callbacks that also number every cancellation poll.
class polled_callbacks final : public request_callbacks {
public:
    polled_callbacks(std::unique_ptr<request_callbacks> inner, std::shared_ptr<std::vector<std::uint64_t>> polls)
        : inner_(std::move(inner)), polls_(std::move(polls)) {}
    void on_token(std::int64_t token) override { inner_->on_token(token); }
    void on_cycle_end(cycle_end&& end) override { inner_->on_cycle_end(std::move(end)); }
    void on_end(outcome&& result) override { inner_->on_end(std::move(result)); }
    // Although the method is const, it can still record because only the pointer is const, not the
    // vector it points to; each poll takes a number on the same clock as the recorded callbacks
    // and store hand-overs, so the three can be ordered.
    bool cancelled() const override {
        polls_->push_back(testing::next_callback_number());
        return inner_->cancelled();
    }

private:
    std::unique_ptr<request_callbacks> inner_;
    std::shared_ptr<std::vector<std::uint64_t>> polls_;
};

// Clock numbers of one kind of event that fall strictly between from and to, in log order.
std::vector<std::uint64_t> numbers_of(const testing::callback_log& log, callback_kind kind, std::uint64_t from,
                                      std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (const auto& e : log.events())
        if (e.kind == kind && e.number > from && e.number < to) out.push_back(e.number);
    return out;
}

// The same strict window, applied to raw clock numbers such as poll or hand-over numbers.
std::vector<std::uint64_t> between(const std::vector<std::uint64_t>& v, std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n : v)
        if (n > from && n < to) out.push_back(n);
    return out;
}

TEST(WriteBack, CallbacksOfAStepComeTokensThenHandOverThenPollsAndCycleEndsThenEnds) {
    // Step 2 holds, in batch order: decode A (ends its 3-token cycle), decode
    // C and D (reach their token limit), and prefill B (10 tokens from step 1, 16 more: its first page).
    step_rig rig(two_layer_setup(16));
    std::vector<job> jobs;
    // Each short prompt prefills in step 1 and samples its first token there, so A, C and D decode
    // in step 2.
    jobs.push_back(make_job({1, 2}, 1));                            // A
    jobs.push_back(make_job({3, 4}, 3));                            // C
    jobs.push_back(make_job({5, 6}, 4));                            // D
    jobs.push_back(make_job(testing::iota_tokens(30, 20), 2));      // B
    // A's cycle length equals its token limit, so its third token, in step 2, closes a 3-token
    // cycle.
    jobs[0].req.eviction.cycle_tokens = 3;
    jobs[0].req.max_tokens = 3;
    // With a limit of 2, C and D each get one token in step 1 and their last in step 2.
    jobs[1].req.max_tokens = 2;
    jobs[2].req.max_tokens = 2;
    jobs[3].req.max_tokens = 1;
    std::vector<std::shared_ptr<std::vector<std::uint64_t>>> polls;
    for (job& j : jobs) {
        polls.push_back(std::make_shared<std::vector<std::uint64_t>>());
        // The wrapping happens before run_jobs submits the jobs, so every poll the scheduler makes
        // is numbered.
        j.callbacks = std::make_unique<polled_callbacks>(std::move(j.callbacks), polls.back());
    }
    std::vector<std::uint64_t> starts, ends;
    std::vector<std::vector<std::uint64_t>> order;  // request ids of each step's entries
    const step_hooks hooks{.before_launch =
                               [&](batch& b) {
                                   // Taking a clock number before launch and another after
                                   // write-back brackets every callback number of that step.
                                   starts.push_back(testing::next_callback_number());
                                   auto& ids = order.emplace_back();
                                   for (const auto& e : b.entries) ids.push_back(e.seq->request_id);
                               },
                           .after_write_back = [&](batch&) { ends.push_back(testing::next_callback_number()); }};
    run_jobs(*rig.sched, jobs, hooks);

    ASSERT_GE(order.size(), 2u);
    // Step 2 lists its decode entries first, in admission order, and then B's prefill.
    ASSERT_EQ(order[1], (std::vector<std::uint64_t>{1, 3, 4, 2}));
    const std::uint64_t from = starts[1], to = ends[1];
    const auto& A = *jobs[0].log;
    const auto& C = *jobs[1].log;
    const auto& D = *jobs[2].log;
    const auto& B = *jobs[3].log;

    // Every token of the step, in batch order (B samples nothing yet).
    const std::vector<std::uint64_t> ta = numbers_of(A, callback_kind::token, from, to);
    const std::vector<std::uint64_t> tc = numbers_of(C, callback_kind::token, from, to);
    const std::vector<std::uint64_t> td = numbers_of(D, callback_kind::token, from, to);
    ASSERT_EQ(ta.size(), 1u);
    ASSERT_EQ(tc.size(), 1u);
    ASSERT_EQ(td.size(), 1u);
    // B is still prefilling in step 2, with 26 of its 30 tokens in, so it samples nothing yet.
    EXPECT_TRUE(numbers_of(B, callback_kind::token, from, to).empty());
    EXPECT_LT(ta[0], tc[0]);
    EXPECT_LT(tc[0], td[0]);

    // Then the single hand-over.
    const std::vector<std::uint64_t> put = between(rig.store->put_numbers, from, to);
    ASSERT_EQ(put.size(), 1u);
    // The step's one hand-over, with B's first page, comes after the last token callback.
    EXPECT_LT(td[0], put[0]);

    // Then the polls and the cycle end, in batch order; finished requests are not polled.
    const std::vector<std::uint64_t> pa = between(*polls[0], from, to), pb = between(*polls[3], from, to);
    ASSERT_EQ(pa.size(), 1u);
    ASSERT_EQ(pb.size(), 1u);
    // C and D reached their limit in this step, so neither is polled for cancellation.
    EXPECT_TRUE(between(*polls[1], from, to).empty());
    EXPECT_TRUE(between(*polls[2], from, to).empty());
    const std::vector<std::uint64_t> ca = numbers_of(A, callback_kind::cycle_end, from, to);
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_LT(put[0], pa[0]);
    EXPECT_LT(pa[0], ca[0]);
    // The order is: hand-over, then A's poll, A's cycle end, and B's poll.
    EXPECT_LT(ca[0], pb[0]);

    // The ends of C and D come after the write-back, in batch order.
    EXPECT_GT(C.end_number(), to);
    EXPECT_LT(C.end_number(), D.end_number());
    EXPECT_EQ(A.cycles().at(0).token_count, 3u);
}

}  // namespace
}  // namespace vantorel
