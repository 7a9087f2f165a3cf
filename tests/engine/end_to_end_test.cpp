// Requests through the whole engine: every greedy token is the one the fake
// model's host reference predicts, through chunked prefill, decode, cycles,
// a sliding window and eviction, with lines recycled in a tight cache; the
// states reached name the pages of what was forwarded; and a second engine
// resumes from the first one's state through the store.
#include "engine_rig.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <thread>

namespace vantorel::testing {
namespace {

// Pages whose first token is a multiple of 4 draw no attention mass.
float page_mass(std::int64_t first_token) { return first_token % 4 == 0 ? 0.0f : 2.0f; }

engine_setup windowed_setup() {
    engine_setup setup;
    setup.layers = {fake_layer(1, 4, 1), fake_layer(1, 4, 1, false, 32)};
    setup.prefill_tokens_per_step = 24;
    setup.stop_ids = {13};
    setup.relevance_layers = {0};
    setup.mass = [](std::int64_t first_token, std::int64_t) { return page_mass(first_token); };
    return setup;
}

constexpr std::uint64_t max_window_pages = (32 + 16 - 2) / 16;

eviction_policy evicting() {
    eviction_policy e;
    e.n_sink = 1;
    e.n_working = 1;  // raised to the window's 2 pages
    e.cycle_tokens = 32;
    e.evict_tau = 0.5;  // threshold 1: pages of mass 0 go
    e.attention_mass_decay = 1.0;
    return e;
}

eviction_policy cycling() {
    eviction_policy e;
    e.cycle_tokens = 40;
    return e;
}

void expect_as_predicted(const engine& e, const request& r, const callback_log& log, const reference_run& ref,
                         const std::vector<std::int64_t>& stop_ids) {
    EXPECT_EQ(log.tokens(), ref.generated);
    const std::optional<outcome> result = log.result();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << error_name(*result);
    EXPECT_EQ((*result)->page_hashes, kept_digests(e, ref.forwarded, ref.pages));
    EXPECT_EQ((*result)->tail, ref.tail);

    const std::vector<cycle_end> cycles = log.cycles();
    ASSERT_EQ(cycles.size(), ref.cycles.size());
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        const reference_cycle& c = ref.cycles[i];
        const std::vector<std::int64_t> upto(ref.forwarded.begin(), ref.forwarded.begin() + c.token_count);
        EXPECT_EQ(cycles[i].token_count, c.token_count);
        EXPECT_EQ(cycles[i].reached.page_hashes, kept_digests(e, upto, c.pages));
        EXPECT_EQ(cycles[i].reached.tail, c.tail);
    }
}

TEST(EngineEndToEnd, ConcurrentGreedyRequestsProduceThePredictedTokens) {
    engine_setup setup = windowed_setup();
    const fake_model_options options = model_options_of(setup);

    // Four submitters, each with two requests in flight at a time.
    constexpr int submitters = 4;
    constexpr int per_submitter = 6;
    std::mt19937 random(5);
    std::vector<std::vector<request>> requests(submitters);
    std::vector<std::uint64_t> bounds;  // lines per layer a request can hold at most
    for (int t = 0; t < submitters; ++t)
        for (int i = 0; i < per_submitter; ++i) {
            const std::size_t length = 3 + random() % 88;
            const std::uint64_t max_tokens = 10 + random() % 60;
            const std::uint64_t id = 100 * t + i;
            const eviction_policy policy = i % 3 == 0 ? eviction_policy{} : i % 3 == 1 ? evicting() : cycling();
            requests[t].push_back(make_request(prompt(length, id, setup.vocab_size), max_tokens, id, policy));
            bounds.push_back((length + max_tokens + 15) / 16);
        }
    // Room for the eight largest requests at once and not much more: lines
    // and cached pages are reused all the time.
    std::sort(bounds.rbegin(), bounds.rend());
    setup.lines = std::accumulate(bounds.begin(), bounds.begin() + 2 * submitters, std::uint64_t{1});
    engine_rig rig(setup);

    std::vector<std::vector<std::shared_ptr<callback_log>>> logs(submitters);
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_submitter; i += 2) {
                logs[t].push_back(submit(*rig.eng, requests[t][i]));
                logs[t].push_back(submit(*rig.eng, requests[t][i + 1]));
                logs[t][i]->wait_for_end();
                logs[t][i + 1]->wait_for_end();
            }
        });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(rig.eng->exception(), nullptr);

    std::size_t evicted = 0, cycles = 0, stopped = 0;
    for (int t = 0; t < submitters; ++t)
        for (int i = 0; i < per_submitter; ++i) {
            const request& r = requests[t][i];
            SCOPED_TRACE("request " + std::to_string(r.request_id));
            const reference_run ref = reference(options, setup.page_size, setup.stop_ids, r, max_window_pages, page_mass);
            expect_as_predicted(*rig.eng, r, *logs[t][i], ref, setup.stop_ids);
            EXPECT_EQ(logs[t][i]->end_count(), 1);
            evicted += ref.forwarded.size() / 16 - ref.pages.size();
            cycles += ref.cycles.size();
            stopped += ref.generated.size() < *r.max_tokens;

            // Every page the request filled reached the store in both layers.
            for (const digest& d : rig.eng->page_digests(ref.forwarded))
                for (std::uint64_t l = 0; l < 2; ++l) EXPECT_TRUE(rig.store->pages.contains(store_key(d, l)));
        }
    // The run took the paths it is meant to take.
    EXPECT_GT(evicted, 0u);
    EXPECT_GT(cycles, 10u);
    EXPECT_GT(stopped, 0u) << "no request sampled the stop id";

    // No line leaked: a request whose first cycle needs every line of the
    // cache is admitted (it ends as cancelled after its first token).
    eviction_policy whole;
    whole.cycle_tokens = setup.lines * setup.page_size;
    auto [callbacks, log] = recorder();
    log->cancel_after_tokens = 1;
    rig.eng->submit(make_request({1, 2, 3}, std::nullopt, 999, whole), std::move(callbacks));
    ASSERT_TRUE(log->wait_for_end());
    EXPECT_EQ(*log->result(), std::unexpected(request_error::CANCELLED)) << error_name(*log->result());
}

// The engine thread records no gradients, yet what it hands the store are
// ordinary tensors (no inference tensors) that the store may change in place.
TEST(EngineEndToEnd, PagesReachTheStoreAsOrdinaryWritableTensors) {
    engine_rig rig;
    const auto log = submit(*rig.eng, make_request(prompt(40, 3, rig.setup.vocab_size), 1));
    ASSERT_TRUE(log->wait_for_end());
    ASSERT_EQ(rig.store->pages.size(), 2u);
    for (auto& [key, p] : rig.store->pages)
        for (at::Tensor* t : {&p.k, &p.v}) {
            EXPECT_FALSE(t->is_inference());
            EXPECT_FALSE(t->requires_grad());
            const at::Tensor before = t->clone();
            t->add_(1);
            EXPECT_TRUE(at::equal(*t, before + 1));
        }
}

TEST(EngineEndToEnd, ASecondEngineResumesFromTheFirstOnesState) {
    engine_setup setup = windowed_setup();
    setup.stop_ids.clear();
    const std::vector<std::int64_t> tokens = prompt(45, 77, setup.vocab_size);
    auto store = std::make_shared<memory_page_store>();

    std::vector<std::int64_t> first_tokens;
    state reached;
    {
        engine_rig first(setup, store);
        auto log = submit(*first.eng, make_request(tokens, 12, 1));
        ASSERT_TRUE(log->wait_for_end());
        ASSERT_TRUE(log->result()->has_value()) << error_name(*log->result());
        first_tokens = log->tokens();
        reached = **log->result();
    }
    ASSERT_EQ(first_tokens.size(), 12u);
    ASSERT_GE(reached.page_hashes.size(), 3u);

    std::vector<std::int64_t> resumed_tokens;
    state resumed_end;
    {
        engine_rig second(setup, store);
        const std::size_t fetches_before = store->fetches.size();
        request r = make_request({first_tokens.back()}, 20, 2);
        r.initial_state = reached;
        auto log = submit(*second.eng, std::move(r));
        ASSERT_TRUE(log->wait_for_end());
        ASSERT_TRUE(log->result()->has_value()) << error_name(*log->result());
        resumed_tokens = log->tokens();
        resumed_end = **log->result();
        // The fresh cache held nothing: the pages came from the store, by
        // exactly the keys page_keys names.
        ASSERT_EQ(store->fetches.size(), fetches_before + 1);
        EXPECT_EQ(store->fetches.back(), second.eng->page_keys(reached));

        // A state naming a page the store never saw ends with MISS.
        request lost = make_request({1}, 3, 3);
        lost.initial_state.page_hashes = {digest{{1, 2}}};
        auto missing = submit(*second.eng, std::move(lost));
        ASSERT_TRUE(missing->wait_for_end());
        ASSERT_FALSE(missing->result()->has_value());
        EXPECT_EQ(missing->result()->error(), request_error::MISS);
    }

    engine_rig whole(setup);
    auto log = submit(*whole.eng, make_request(tokens, 32, 4));
    ASSERT_TRUE(log->wait_for_end());
    ASSERT_TRUE(log->result()->has_value());
    std::vector<std::int64_t> joined = first_tokens;
    joined.insert(joined.end(), resumed_tokens.begin(), resumed_tokens.end());
    EXPECT_EQ(log->tokens(), joined);
    EXPECT_TRUE(same_state(**log->result(), resumed_end));
}

}  // namespace
}  // namespace vantorel::testing
