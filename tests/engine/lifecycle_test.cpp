// How the engine thread stops: destruction with requests in flight, a model
// that throws, submits after the thread has exited, and submits racing the
// thread's end. Every accepted request receives exactly one on_end.
#include "engine_rig.h"
#include "time_limit.h"

#include "device/host_control.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

bool loop_exited(const std::shared_ptr<callback_log>& log) {
    const std::optional<outcome> r = log->result();
    return r && !r->has_value() && r->error() == request_error::LOOP_EXITED;
}

std::string exception_text(const engine& e) {
    const std::exception_ptr p = e.exception();
    if (!p) return "";
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& x) {
        return x.what();
    }
}

TEST(EngineShutdown, DestructionEndsEveryRequestInFlightOnTheEngineThread) {
    // Waits for a step the engine may never reach if tokens go wrong.
    within(std::chrono::seconds(60), [] {
        engine_setup setup;
        setup.layers = {fake_layer(1, 4, 1), fake_layer(1, 4, 1, false, 32)};
        engine_rig rig(setup);
        rig.controls->block_at_step.store(4);

        std::vector<std::shared_ptr<callback_log>> logs;
        for (std::uint64_t i = 0; i < 4; ++i)
            logs.push_back(submit(*rig.eng, make_request(prompt(20 + 9 * i, i, 97), 10000, i)));
        rig.controls->blocked.wait();
        // The engine thread is inside step 4: these are queued, not started.
        for (std::uint64_t i = 4; i < 6; ++i)
            logs.push_back(submit(*rig.eng, make_request(prompt(5, i, 97), 10000, i)));

        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            rig.controls->release.count_down();
        });
        rig.eng.reset();
        // Before anything else: the destructor has returned.
        std::vector<int> counts;
        for (const auto& log : logs) counts.push_back(log->end_count());
        releaser.join();

        EXPECT_EQ(counts, std::vector<int>(logs.size(), 1));
        std::optional<std::thread::id> engine_thread;
        for (std::size_t i = 0; i < logs.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& log = logs[i];
            EXPECT_TRUE(loop_exited(log));
            EXPECT_TRUE(log->destroyed());
            EXPECT_NE(log->end_thread(), std::this_thread::get_id());
            if (!engine_thread) engine_thread = log->end_thread();
            EXPECT_EQ(log->end_thread(), *engine_thread);
            for (const callback_event& e : log->events()) EXPECT_EQ(e.thread, *engine_thread);
            if (i == 0) {
                EXPECT_FALSE(log->tokens().empty()) << "the first request made no token before step 4";
            }
        }
    });
}

TEST(EngineShutdown, AModelFailureStopsTheLoopForGood) {
    engine_rig rig;
    rig.controls->throw_at_step.store(3);
    // Every request reaches the loop before it fails: the first step waits
    // for the other four.
    rig.controls->block_at_step.store(0);
    std::vector<std::shared_ptr<callback_log>> logs;
    logs.push_back(submit(*rig.eng, make_request(prompt(30, 0, 97), 10000, 0)));
    rig.controls->blocked.wait();
    for (std::uint64_t i = 1; i < 5; ++i) logs.push_back(submit(*rig.eng, make_request(prompt(30, i, 97), 10000, i)));
    rig.controls->release.count_down();
    for (const auto& log : logs) {
        ASSERT_TRUE(log->wait_for_end());
        EXPECT_TRUE(loop_exited(log));
        EXPECT_NE(log->end_thread(), std::this_thread::get_id());
    }
    EXPECT_EQ(exception_text(*rig.eng), "fake model: failure planned at step 3");
    EXPECT_EQ(rig.controls->steps_started(), 4u);

    // The thread has cleared its loop before ending those requests: a later
    // submit ends at once, here.
    auto later = submit(*rig.eng, make_request({1, 2, 3}, 5, 9));
    EXPECT_EQ(later->end_count(), 1);
    EXPECT_TRUE(loop_exited(later));
    EXPECT_EQ(later->end_thread(), std::this_thread::get_id());
    EXPECT_TRUE(later->destroyed());
    EXPECT_TRUE(later->tokens().empty());

    rig.eng.reset();
    for (const auto& log : logs) EXPECT_EQ(log->end_count(), 1);
    EXPECT_EQ(later->end_count(), 1);
}

TEST(EngineShutdown, AFailedLaunchStopsTheLoopNamingItsKernel) {
    engine_rig rig;
    // The step's first launch gathers its page tables.
    device::host::fail_next_launch(device::error::invalid_configuration);
    const auto log = submit(*rig.eng, make_request(prompt(30, 1, 97), 10, 1));
    ASSERT_TRUE(log->wait_for_end());
    EXPECT_TRUE(loop_exited(log));
    EXPECT_TRUE(log->tokens().empty());
    EXPECT_EQ(exception_text(*rig.eng), "gather_page_tables_kernel: invalid configuration argument");
}

// A kernel of the step faults (a sticky error of the device's context, as an
// illegal address leaves it): the next CUDA call of the engine thread finds
// it, and the engine ends with that exception. The guards that go while it
// unwinds, and the engine thread's own at its end, cannot restore their
// device (cudaGetDevice returns the fault too): they warn instead of
// throwing from a destructor, which would end the process.
TEST(EngineShutdown, AStickyFaultEndsTheEngineWithItsExceptionAndTheGuardsLeaveQuietly) {
    within(std::chrono::seconds(60), [] {
        device::host::reset_observations();
        engine_rig rig;
        rig.controls->block_at_step.store(2);
        const auto log = submit(*rig.eng, make_request(prompt(30, 1, 97), 100, 1));
        rig.controls->blocked.wait();
        device::host::inject_device_error(0, device::error::illegal_address);
        rig.controls->release.count_down();
        ASSERT_TRUE(log->wait_for_end());
        EXPECT_TRUE(loop_exited(log));
        const std::string text = exception_text(*rig.eng);
        EXPECT_NE(text.find("an illegal memory access was encountered"), std::string::npos) << text;
        rig.eng.reset();
        device::host::clear_device_error(0);
        const std::vector<std::string> warnings = device::host::device_warnings();
        EXPECT_FALSE(warnings.empty());
        for (const std::string& w : warnings)
            EXPECT_EQ(w, "uncheckedSetDevice() ignoring error: CUDA error: an illegal memory access was encountered");
    });
    (void)device::get_last_error();
}

// An engine on device 1, built from a thread whose current device is 1, and
// its engine thread, which starts on device 0 as every new thread does: no
// guard's restore makes a context on device 0 (on a GPU, a few hundred MB).
TEST(EngineDevice, AnEngineOnDeviceOneMakesNoContextOnDeviceZero) {
    device::host::set_device_count(2);
    device::host::forget_contexts();
    device::host::reset_observations();
    within(std::chrono::seconds(60), [] {
        {
            const device::device_guard on_one(1);
            engine_rig rig;
            const auto log = submit(*rig.eng, make_request(prompt(40, 3, 97), 6, 1));
            ASSERT_TRUE(log->wait_for_end());
            EXPECT_EQ(log->tokens().size(), 6u);
            EXPECT_EQ(rig.eng->exception(), nullptr);
            rig.eng.reset();
        }
        EXPECT_EQ(device::current_device(), 0);
    });
    EXPECT_TRUE(device::host::has_context(1));
    EXPECT_FALSE(device::host::has_context(0));
    EXPECT_TRUE(device::host::device_warnings().empty());
    device::host::set_device_count(1);
}

// Submits a request whose on_end runs `during_end` on the thread that ends it.
std::shared_ptr<callback_log> submit_with(engine& e, request r, std::function<void()> during_end) {
    auto [callbacks, log] = recorder();
    log->during_end = std::move(during_end);
    e.submit(std::move(r), std::move(callbacks));
    return log;
}

// Hands out one logit row fewer than the decode group has entries, as a model
// that lost a row would.
class short_logits_model final : public Model {
public:
    explicit short_logits_model(fake_model_options options) : inner_(std::move(options)) {}
    std::vector<kv_layer> kv_layers() const override { return inner_.kv_layers(); }
    StepLogits forward(const StepBatch& batch, std::span<const kv> pools) override {
        StepLogits logits = inner_.forward(batch, pools);
        if (logits.decode) logits.decode = logits.decode->narrow(0, 0, logits.decode->size(0) - 1);
        return logits;
    }
    void set_relevance_layers(const std::vector<std::int64_t>& layers) override {
        inner_.set_relevance_layers(layers);
    }
    bool has_relevance_layers() const override { return inner_.has_relevance_layers(); }

private:
    fake_model inner_;
};

// Logits that do not match the step's rows stop the engine: no request gets
// a token sampled from some other row.
TEST(EngineShutdown, LogitsShortOfTheStepsRowsStopTheLoop) {
    const engine_setup setup;
    auto e = std::make_unique<engine>(std::make_unique<short_logits_model>(model_options_of(setup)), config_of(setup),
                                      std::make_unique<memory_page_store>());
    // One request, so that the steps do not depend on when it arrives: a
    // prefill, whose logits are whole, then a decode step one row short.
    const auto log = submit(*e, make_request(prompt(5, 1, 97), 100, 1));
    ASSERT_TRUE(log->wait_for_end());
    EXPECT_TRUE(loop_exited(log));
    EXPECT_EQ(log->tokens().size(), 1u);
    EXPECT_EQ(exception_text(*e), "launch: the model's logits do not match the step's groups");
}

// No outcome is reported under the engine's mutex: an on_end that asks the
// engine why it stopped gets its answer, from the engine thread as the loop
// goes and from a submit after the thread has exited.
TEST(EngineShutdown, AnOnEndMayAskTheEngineForItsException) {
    within(std::chrono::seconds(60), [] {
        engine_rig rig;
        rig.controls->throw_at_step.store(1);
        engine& e = *rig.eng;
        std::mutex mutex;
        std::vector<std::string> seen;
        const auto ask = [&] {
            const std::string text = exception_text(e);
            const std::lock_guard lock(mutex);
            seen.push_back(text);
        };
        std::vector<std::shared_ptr<callback_log>> logs;
        for (std::uint64_t i = 0; i < 3; ++i) logs.push_back(submit_with(e, make_request(prompt(20, i, 97), 100, i), ask));
        for (const auto& log : logs) ASSERT_TRUE(log->wait_for_end());
        auto later = submit_with(e, make_request({1, 2}, 3, 9), ask);
        EXPECT_EQ(later->end_thread(), std::this_thread::get_id());
        EXPECT_EQ(seen, std::vector<std::string>(4, "fake model: failure planned at step 1"));

        // Stopped by its destruction, with requests in flight: nothing to
        // report. Their on_end runs while the destructor joins the thread.
        engine_rig second;
        second.controls->block_at_step.store(1);
        engine& going = *second.eng;
        seen.clear();
        const auto ask_going = [&] {
            const std::string text = exception_text(going);
            const std::lock_guard lock(mutex);
            seen.push_back(text);
        };
        auto running = submit_with(going, make_request(prompt(20, 7, 97), 100, 7), ask_going);
        second.controls->blocked.wait();
        auto queued = submit_with(going, make_request({4, 5}, 3, 8), ask_going);
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            second.controls->release.count_down();
        });
        second.eng.reset();
        releaser.join();
        EXPECT_EQ(seen, std::vector<std::string>(2, ""));
        EXPECT_TRUE(loop_exited(running));
        EXPECT_TRUE(loop_exited(queued));
    });
}

// An on_end that throws while the loop goes down (from a request's frame, or
// from one that never started) cannot end the process: the exception is
// dropped, and each request still gets its one outcome.
TEST(EngineShutdown, AThrowingOnEndAtShutdownIsDropped) {
    // Waits for a step the engine may never reach if tokens go wrong.
    within(std::chrono::seconds(60), [] {
        engine_rig rig;
        rig.controls->block_at_step.store(1);
        const auto fail = [] { throw std::runtime_error("on_end failed"); };
        std::vector<std::shared_ptr<callback_log>> logs;
        logs.push_back(submit_with(*rig.eng, make_request(prompt(20, 1, 97), 100, 1), fail));
        rig.controls->blocked.wait();
        logs.push_back(submit_with(*rig.eng, make_request({4, 5}, 3, 2), fail));  // never started
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            rig.controls->release.count_down();
        });
        rig.eng.reset();
        releaser.join();
        for (const auto& log : logs) {
            EXPECT_EQ(log->end_count(), 1);
            EXPECT_TRUE(loop_exited(log));
            EXPECT_TRUE(log->destroyed());
        }
    });
}

// Ends the engine thread inside put, as Python's finalisation ends a thread
// that takes the GIL back: by unwinding its stack.
class thread_ending_store final : public page_store {
public:
    task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) override {
        co_return std::vector<std::optional<page>>(keys.size());
    }
    void put(std::vector<digest>&&, std::vector<page>&&, std::vector<page_owner>&&) override { pthread_exit(nullptr); }
};

TEST(EngineShutdown, AnEngineThreadEndedInsideTheStoreEndsEveryRequest) {
    const engine_setup setup;
    auto e = std::make_unique<engine>(std::make_unique<fake_model>(model_options_of(setup)), config_of(setup),
                                      std::make_unique<thread_ending_store>());
    std::vector<std::shared_ptr<callback_log>> logs;
    // 40 tokens fill two pages in the first step, which hands them to the store.
    for (std::uint64_t i = 0; i < 3; ++i) logs.push_back(submit(*e, make_request(prompt(40, i, 97), 10000, i)));
    for (const auto& log : logs) {
        ASSERT_TRUE(log->wait_for_end());
        EXPECT_TRUE(loop_exited(log));
    }
    EXPECT_NE(logs[0]->end_thread(), std::this_thread::get_id());
    auto later = submit(*e, make_request({1, 2, 3}, 5, 9));
    EXPECT_TRUE(loop_exited(later));
    EXPECT_EQ(later->end_thread(), std::this_thread::get_id());
    e.reset();  // joins the ended thread
    for (const auto& log : logs) EXPECT_EQ(log->end_count(), 1);
}

TEST(EngineShutdown, ACleanEngineReportsNoException) {
    engine_rig rig;
    auto log = submit(*rig.eng, make_request({4, 5, 6}, 3));
    ASSERT_TRUE(log->wait_for_end());
    EXPECT_EQ(rig.eng->exception(), nullptr);
}

// Submitters race the engine thread's end (a model failure at a random step,
// or destruction right after the last submit): exactly one on_end per
// accepted request, never a lost or a doubled one.
TEST(EngineShutdown, SubmitsRacingTheEndGetExactlyOneOutcome) {
    std::mt19937 random(12);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        engine_setup setup;
        setup.lines = 64;
        engine_rig rig(setup);
        const bool by_failure = round % 2 == 0;
        if (by_failure) rig.controls->throw_at_step.store(static_cast<std::int64_t>(random() % 8));

        constexpr int submitters = 4;
        constexpr int per_submitter = 12;
        std::vector<std::vector<std::shared_ptr<callback_log>>> logs(submitters);
        std::vector<std::thread> threads;
        for (int t = 0; t < submitters; ++t)
            threads.emplace_back([&, t, seed = random()] {
                std::mt19937 r(seed);
                for (int i = 0; i < per_submitter; ++i) {
                    request req = make_request(prompt(1 + r() % 40, seed + i, 97), r() % 12, t * 100 + i);
                    auto [callbacks, log] = recorder();
                    if (r() % 5 == 0) log->cancel_after_tokens = 1;
                    rig.eng->submit(std::move(req), std::move(callbacks));
                    logs[t].push_back(log);
                    if (r() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
                }
            });
        for (std::thread& t : threads) t.join();
        rig.eng.reset();

        for (const auto& list : logs) {
            ASSERT_EQ(list.size(), static_cast<std::size_t>(per_submitter));
            for (const auto& log : list) {
                EXPECT_EQ(log->end_count(), 1);
                EXPECT_TRUE(log->destroyed());
                const std::vector<callback_event> events = log->events();
                ASSERT_FALSE(events.empty());
                EXPECT_EQ(events.back().kind, callback_kind::end) << "a callback after on_end";
            }
        }
    }
}

}  // namespace
}  // namespace vantorel::testing
