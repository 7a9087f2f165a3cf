#include "loop_probes.h"
#include "time_limit.h"

#include <vantorel/one_shot_event.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

// A parameter of a root: when the loop reaps the finished root, its
// destruction spawns the root that stops the loop, as a request's end may
// wake or submit more work.
class spawns_when_reaped {
public:
    explicit spawns_when_reaped(event_loop& loop) noexcept : loop_(&loop) {}
    spawns_when_reaped(spawns_when_reaped&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
    ~spawns_when_reaped() {
        if (loop_) {
            EXPECT_TRUE(loop_->spawn(stop_loop()));
        }
    }

private:
    event_loop* loop_;
};

task<void> ends_and_spawns(spawns_when_reaped) { co_return; }

TEST(EventLoop, AReapedRootsFrameMaySpawnOnItsLoop) {
    // The loop destroys a finished frame outside its mutex; under it, this
    // spawn would wait for the mutex forever.
    within(std::chrono::seconds(30), [] {
        event_loop loop;
        loop.spawn(ends_and_spawns(spawns_when_reaped(loop)));
        EXPECT_FALSE(loop.run());
    });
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

task<void> sets_flag(std::atomic<bool>& flag) {
    flag = true;
    co_return;
}

// Idle is the time spent asleep with nothing to run, and only that.
TEST(EventLoop, IdleTimeIsTheTimeItSleptWithNothingReady) {
    event_loop busy;
    busy.spawn(stop_loop());
    EXPECT_FALSE(busy.run());
    EXPECT_EQ(busy.idle_time(), std::chrono::nanoseconds(0));

    // The stopper's clock starts once the loop has run its only root, just
    // before it falls asleep.
    event_loop idle;
    std::atomic<bool> running = false;
    idle.spawn(sets_flag(running));
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        while (!running) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        idle.stop();
    });
    EXPECT_FALSE(idle.run());
    const auto ran = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_GE(idle.idle_time(), std::chrono::milliseconds(40));
    EXPECT_LE(idle.idle_time(), ran);
}

// Lives in a root's frame; when the loop tears the frame down it schedules
// a node of the same frame and spawns a fresh root, as a late external
// resolve or a late submit would.
struct disturbs_teardown {
    event_loop& loop;
    std::atomic<int>& late_destroyed;
    std::atomic<int>& refused;
    event_loop::ready_node node;

    ~disturbs_teardown() {
        node.handle = std::noop_coroutine();
        loop.schedule(node);
        task<void> late = ends_at_once(frame_probe(late_destroyed));
        if (!loop.spawn(std::move(late))) ++refused;
        // A refused root stays ours: it goes here, unstarted.
        EXPECT_EQ(late_destroyed, refused - 1);
    }
};

// In a root's frame: its destruction finds the loop current and signals an
// event another root waits on, as a cache's loading entry does when a
// request's frame goes down with the loop.
struct signals_at_teardown {
    one_shot_event& event;
    event_loop*& current_then;
    ~signals_at_teardown() {
        current_then = event_loop::current();
        if (current_then) event.signal();  // queues nothing on a loop going away
    }
};

TEST(EventLoop, TheLoopIsCurrentWhileItDestroysItsRoots) {
    one_shot_event event;
    bool resumed = false;
    // Addresses, not pointers: the loop is gone when they are compared.
    std::uintptr_t destroyed_loop = 0;
    event_loop* current_then = nullptr;
    std::atomic<int> waiter_destroyed = 0;
    {
        event_loop loop;
        destroyed_loop = reinterpret_cast<std::uintptr_t>(&loop);
        auto waits = [](one_shot_event& e, bool& resumed, frame_probe) -> task<void> {
            co_await e;
            resumed = true;
        };
        auto holds = [](one_shot_event& e, event_loop*& current_then) -> task<void> {
            signals_at_teardown guard{e, current_then};
            co_await std::suspend_always{};
        };
        loop.spawn(waits(event, resumed, frame_probe(waiter_destroyed)));
        loop.spawn(holds(event, current_then));
        loop.spawn(stop_loop());
        EXPECT_FALSE(loop.run());
        // Destroyed here, on a thread that runs no loop.
        EXPECT_EQ(event_loop::current(), nullptr);
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(current_then), destroyed_loop);
    EXPECT_FALSE(resumed);  // whether destroyed before or after the signal
    EXPECT_EQ(waiter_destroyed, 1);
    EXPECT_EQ(event_loop::current(), nullptr);
}

TEST(EventLoop, LoopBeingDestroyedIgnoresLateSchedulesAndRefusesLateSpawns) {
    auto root = [](event_loop& loop, std::atomic<int>& late_destroyed, std::atomic<int>& refused) -> task<void> {
        disturbs_teardown guard{loop, late_destroyed, refused, {}};
        co_await std::suspend_always{};
    };
    std::atomic<int> late_destroyed = 0, refused = 0;
    {
        event_loop loop;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(loop.spawn(root(loop, late_destroyed, refused)));
        loop.spawn(stop_loop());
        EXPECT_FALSE(loop.run());
    }
    // Each late spawn was refused, its root destroyed unstarted by its
    // caller; the scheduled nodes (freed with their frames) were never
    // linked to each other.
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(late_destroyed, 3);
}

}  // namespace
