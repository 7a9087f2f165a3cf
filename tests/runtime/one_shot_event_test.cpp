/*
 * Tests one_shot_event: a signal queues the event's waiters to resume in the next pass, most
 * recently added first, and an event already signalled lets an await go on at once. Roots spawned
 * on an event_loop await the event and append to a shared log, while frame_probe counts frame
 * destructions. Waiters whose frame is destroyed before the signal, and waiters whose event is
 * destroyed, are checked not to run.
 */
#include <vantorel/one_shot_event.h>

#include "loop_probes.h"

#include <gtest/gtest.h>

using namespace vantorel;
using namespace vantorel::testing;

namespace {

using log_t = std::vector<std::string>;

// Logs its name only once resumed; its frame_probe counts the frame's end whether or not it
// resumed.
task<void> waits(one_shot_event& event, log_t& log, std::string name, frame_probe) {
    co_await event;
    log.push_back(std::move(name));
}

TEST(OneShotEvent, SignalledEventDoesNotSuspend) {
    auto root = [](log_t& log) -> task<void> {
        one_shot_event event;
        event.signal();
        // After a stop nothing queued runs, so only going on at once gets here.
        event_loop::current()->stop();
        co_await event;
        log.push_back("went on");
    };
    log_t log;
    event_loop loop;
    loop.spawn(root(log));
    EXPECT_FALSE(loop.run());
    EXPECT_EQ(log, log_t{"went on"});
}

TEST(OneShotEvent, WaitersResumeLastFirstInTheNextPass) {
    auto signaller = [](one_shot_event& event, log_t& log) -> task<void> {
        event.signal();
        log.push_back("signalled");
        event.signal();  // again: nothing left to queue
        // The waiters queued in the first pass run in the second, ahead of this root, which stops
        // the loop in the third.
        co_await next_pass{};
        co_await next_pass{};
        event_loop::current()->stop();
    };
    std::atomic<int> destroyed = 0;
    log_t log;
    one_shot_event event;
    event_loop loop;
    for (const char* name : {"w1", "w2", "w3"}) loop.spawn(waits(event, log, name, frame_probe(destroyed)));
    loop.spawn(signaller(event, log));
    EXPECT_FALSE(loop.run());
    // w1, w2 and w3 suspended in spawn order and resume in reverse; "signalled" comes first
    // because none resumes in the signalling pass.
    EXPECT_EQ(log, (log_t{"signalled", "w3", "w2", "w1"}));
    // The loop is still alive, so these three frames ended by running to completion.
    EXPECT_EQ(destroyed, 3);
}

TEST(OneShotEvent, SignalQueuesForTheNextPassOnly) {
    auto signal_and_stop = [](one_shot_event& event) -> task<void> {
        event.signal();
        // The stop ends the loop before the next pass, so the waiter queued by the signal never
        // runs.
        event_loop::current()->stop();
        co_return;
    };
    std::atomic<int> destroyed = 0;
    log_t log;
    one_shot_event event;
    {
        event_loop loop;
        loop.spawn(waits(event, log, "w", frame_probe(destroyed)));
        loop.spawn(signal_and_stop(event));
        EXPECT_FALSE(loop.run());
    }
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(destroyed, 1);
}

// Eager and owned by the test, so reset can destroy the frame while it sits in the event's waiter
// list.
owned_coroutine waits_owned(one_shot_event& event, log_t& log) {
    co_await event;
    log.push_back("owned");
}

TEST(OneShotEvent, WaiterDestroyedWhileWaitingIsSkipped) {
    // The owned waiter sits in the middle of the list when it goes.
    auto root = [](one_shot_event& event, log_t& log) -> task<void> {
        // The root runs second in the first pass, so the list holds "first", this waiter, then
        // "last".
        owned_coroutine middle = waits_owned(event, log);
        co_await next_pass{};
        // The signal that follows skips this destroyed waiter and resumes "last" then "first".
        middle.reset();
        event.signal();
        co_await next_pass{};
        event_loop::current()->stop();
    };
    std::atomic<int> destroyed = 0;
    log_t log;
    one_shot_event event;
    event_loop loop;
    loop.spawn(waits(event, log, "first", frame_probe(destroyed)));
    loop.spawn(root(event, log));
    loop.spawn(waits(event, log, "last", frame_probe(destroyed)));
    EXPECT_FALSE(loop.run());
    EXPECT_EQ(log, (log_t{"last", "first"}));
}

TEST(OneShotEvent, EventDestroyedWithWaitersLeavesThemAlone) {
    auto destroys_event = [](std::optional<one_shot_event>& event) -> task<void> {
        // Both waiters are still suspended on the event when it is destroyed.
        event.reset();
        event_loop::current()->stop();
        co_return;
    };
    std::atomic<int> destroyed = 0;
    log_t log;
    std::optional<one_shot_event> event(std::in_place);
    {
        event_loop loop;
        loop.spawn(waits(*event, log, "w1", frame_probe(destroyed)));
        loop.spawn(waits(*event, log, "w2", frame_probe(destroyed)));
        loop.spawn(destroys_event(event));
        EXPECT_FALSE(loop.run());
    }
    // The waiters' frames went with the loop without touching the event.
    EXPECT_TRUE(log.empty());
    // Both frames went with the loop at the closing brace, unresumed.
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
