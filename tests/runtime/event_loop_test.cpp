#include "loop_probes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vantorel;
using namespace vantorel::testing;

namespace {

using log_t = std::vector<std::string>;

task<void> ends_at_once(frame_probe) { co_return; }

task<void> sees_count(const std::atomic<int>& counter, int& seen) {
    seen = counter;
    co_return;
}

TEST(EventLoop, RootThatEndsInItsFirstResumeIsReapedBeforeTheNextNode) {
    std::atomic<int> destroyed = 0;
    int seen = -1;
    event_loop loop;
    loop.spawn(ends_at_once(frame_probe(destroyed)));
    loop.spawn(sees_count(destroyed, seen));
    loop.spawn(stop_loop());
    EXPECT_FALSE(loop.run());
    EXPECT_EQ(seen, 1);
}

task<void> stops_then_waits_a_pass(log_t& log) {
    log.push_back("a1");
    event_loop::current()->stop();
    co_await next_pass{};
    log.push_back("a2");
}

task<void> waits_a_pass(log_t& log, const char* name, int passes) {
    for (int i = 0; i < passes; ++i) {
        log.push_back(name + std::to_string(i));
        co_await next_pass{};
    }
}

task<void> logs(log_t& log, std::string entry) {
    log.push_back(std::move(entry));
    co_return;
}

TEST(EventLoop, NodeScheduledDuringAResumeRunsInTheNextPass) {
    log_t log;
    event_loop loop;
    loop.spawn(waits_a_pass(log, "a", 3));
    loop.spawn(waits_a_pass(log, "b", 2));
    loop.spawn(logs(log, "c"));
    auto stop_in_third_pass = []() -> task<void> {
        co_await next_pass{};
        co_await next_pass{};
        event_loop::current()->stop();
    };
    loop.spawn(stop_in_third_pass());
    EXPECT_FALSE(loop.run());
    EXPECT_EQ(log, (log_t{"a0", "b0", "c", "a1", "b1", "a2"}));
}

TEST(EventLoop, StopIsReadOncePerPass) {
    // The stop comes during the pass: the rest of the pass still runs, the
    // node queued during it does not.
    log_t log;
    event_loop loop;
    loop.spawn(stops_then_waits_a_pass(log));
    loop.spawn(logs(log, "b"));
    EXPECT_FALSE(loop.run());
    EXPECT_EQ(log, (log_t{"a1", "b"}));
}

task<void> counts_resume(std::atomic<int>& resumed, frame_probe) {
    ++resumed;
    co_return;
}

TEST(EventLoop, StopWithQueuedRootsResumesNoneAndDestroysAll) {
    std::atomic<int> resumed = 0, destroyed = 0;
    {
        event_loop loop;
        for (int i = 0; i < 5; ++i) loop.spawn(counts_resume(resumed, frame_probe(destroyed)));
        loop.stop();
        EXPECT_FALSE(loop.run());
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(destroyed, 5);
}

task<void> throws(const char* what, frame_probe) {
    throw std::runtime_error(what);
    co_return;
}

TEST(EventLoop, FirstFailureEndsThePass) {
    std::atomic<int> resumed = 0, destroyed_failed = 0, destroyed_second = 0;
    {
        event_loop loop;
        loop.spawn(throws("boom", frame_probe(destroyed_failed)));
        loop.spawn(counts_resume(resumed, frame_probe(destroyed_second)));
        std::exception_ptr failure = loop.run();
        EXPECT_EQ(message_of(failure), "boom");
        EXPECT_EQ(destroyed_failed + destroyed_second, 0);

        // The panic is terminal: nothing is resumed again.
        loop.spawn(counts_resume(resumed, frame_probe(destroyed_second)));
        EXPECT_EQ(loop.run(), failure);
    }
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(destroyed_failed, 1);
    EXPECT_EQ(destroyed_second, 2);
}

TEST(EventLoop, FailingChildLeavesItsParentSuspended) {
    auto parent = [](bool& resumed, bool& caught, std::atomic<int>& destroyed) -> task<void> {
        frame_probe mine(destroyed);
        try {
            co_await throws("child failed", frame_probe(destroyed));
        } catch (...) {
            caught = true;
        }
        resumed = true;
    };
    bool resumed = false, caught = false;
    std::atomic<int> destroyed = 0;
    {
        event_loop loop;
        loop.spawn(parent(resumed, caught, destroyed));
        EXPECT_EQ(message_of(loop.run()), "child failed");
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(caught);
    EXPECT_EQ(destroyed, 2);  // parent and child, once each
}

TEST(EventLoop, PanicKeepsTheFirstException) {
    auto panics_twice = []() -> task<void> {
        event_loop::current()->panic(std::make_exception_ptr(std::runtime_error("first")));
        throw std::runtime_error("second");
        co_return;
    };
    event_loop loop;
    loop.spawn(panics_twice());
    EXPECT_EQ(message_of(loop.run()), "first");
}

TEST(EventLoop, SpawnAndStopFromOtherThreads) {
    constexpr int threads = 4, per_thread = 250;
    std::atomic<int> ran = 0, off_thread = 0, destroyed = 0;
    auto root = [](std::thread::id loop_thread, std::atomic<int>& ran, std::atomic<int>& off_thread,
                   frame_probe) -> task<void> {
        if (std::this_thread::get_id() != loop_thread) ++off_thread;
        if (++ran == threads * per_thread) event_loop::current()->stop();
        co_return;
    };
    event_loop loop;
    std::exception_ptr failure;
    std::thread runner([&] { failure = loop.run(); });
    std::vector<std::thread> spawners;
    for (int t = 0; t < threads; ++t)
        spawners.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i)
                loop.spawn(root(runner.get_id(), ran, off_thread, frame_probe(destroyed)));
        });
    for (auto& s : spawners) s.join();
    runner.join();
    EXPECT_FALSE(failure);
    EXPECT_EQ(ran, threads * per_thread);
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(destroyed, threads * per_thread);  // every root reaped by the loop itself
}

TEST(EventLoop, StopWakesASleepingLoop) {
    event_loop loop;
    std::thread runner([&] { EXPECT_FALSE(loop.run()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loop.stop();
    runner.join();
}

// Lives in a root's frame; when the loop tears the frame down it schedules
// a node of the same frame and spawns a fresh root, as a late external
// resolve or a late submit would.
struct disturbs_teardown {
    event_loop& loop;
    std::atomic<int>& late_destroyed;
    event_loop::ready_node node;

    ~disturbs_teardown() {
        node.handle = std::noop_coroutine();
        loop.schedule(node);
        loop.spawn(ends_at_once(frame_probe(late_destroyed)));
    }
};

TEST(EventLoop, LoopBeingDestroyedIgnoresLateSchedulesAndSpawns) {
    auto root = [](event_loop& loop, std::atomic<int>& late_destroyed) -> task<void> {
        disturbs_teardown guard{loop, late_destroyed, {}};
        co_await std::suspend_always{};
    };
    std::atomic<int> late_destroyed = 0;
    {
        event_loop loop;
        for (int i = 0; i < 3; ++i) loop.spawn(root(loop, late_destroyed));
        loop.spawn(stop_loop());
        EXPECT_FALSE(loop.run());
    }
    // Each late root was destroyed unstarted; the scheduled nodes (freed
    // with their frames) were never linked to each other.
    EXPECT_EQ(late_destroyed, 3);
}

}  // namespace
