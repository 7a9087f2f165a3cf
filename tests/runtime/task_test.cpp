#include "loop_probes.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <thread>

using namespace vantorel;
using namespace vantorel::testing;

namespace {

[[gnu::noinline]] std::uintptr_t stack_position() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// GCC 12 makes a symmetric transfer a tail call only when the awaiting
// coroutine carries no stack instrumentation: ASan guards the handle the
// compiler keeps for the transfer, TSan adds exit hooks. The deep chains opt
// out of both, so sanitizer builds check the same transfers as release ones.
#define FLAT_TRANSFER __attribute__((no_sanitize("address", "thread")))

FLAT_TRANSFER task<std::uintptr_t> stack_at_depth(int depth) {
    if (depth == 0) co_return stack_position();
    co_return co_await stack_at_depth(depth - 1);
}

FLAT_TRANSFER task<long> sum_to(int n) {
    if (n == 0) co_return 0;
    long rest = co_await sum_to(n - 1);
    co_return n + rest;
}

TEST(Task, NestedAwaitsKeepTheStackFlat) {
    constexpr int depth = 100'000;
    auto root = [](std::uintptr_t& top, std::uintptr_t& deepest) -> task<void> {
        top = stack_position();
        deepest = co_await stack_at_depth(depth);
        event_loop::current()->stop();
    };
    std::uintptr_t top = 0, deepest = 0;
    {
        event_loop loop;
        loop.spawn(root(top, deepest));
        ASSERT_FALSE(loop.run());
    }
    // Without symmetric transfer every level would add a frame.
    std::uintptr_t growth = top > deepest ? top - deepest : deepest - top;
    EXPECT_LT(growth, 16u * 1024);
    EXPECT_EQ(run_to_end(sum_to(depth)), long{depth} * (depth + 1) / 2);
}

task<void> mark(bool& started, frame_probe) {
    started = true;
    co_return;
}

TEST(Task, StartsOnlyWhenAwaited) {
    std::atomic<int> destroyed = 0;
    bool started = false;
    {
        task<void> never = mark(started, frame_probe(destroyed));
        EXPECT_FALSE(started);
    }
    EXPECT_FALSE(started);
    EXPECT_EQ(destroyed, 1);

    auto parent = [](bool& started, std::atomic<int>& destroyed) -> task<bool> {
        task<void> child = mark(started, frame_probe(destroyed));
        bool before = started;
        co_await child;
        co_return before;
    };
    destroyed = 0;
    EXPECT_FALSE(run_to_end(parent(started, destroyed)));
    EXPECT_TRUE(started);
    EXPECT_EQ(destroyed, 1);
}

task<std::unique_ptr<int>> boxed(int v, frame_probe) { co_return std::make_unique<int>(v); }

TEST(Task, ParentTakesTheValueThenTheChildFrameGoes) {
    auto parent = [](std::atomic<int>& destroyed) -> task<int> {
        std::unique_ptr<int> box = co_await boxed(7, frame_probe(destroyed));
        // The awaited temporary is gone with its full expression.
        co_return destroyed == 1 ? *box : -1;
    };
    std::atomic<int> destroyed = 0;
    EXPECT_EQ(run_to_end(parent(destroyed)), 7);
}

TEST(Task, AwaitingTwiceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto twice = []() -> task<int> {
        task<long> child = sum_to(1);
        co_await child;
        co_await child;
        co_return 0;
    };
    EXPECT_DEATH(run_to_end(twice()), "check failed: handle && !handle.done()");
}

// pthread_exit, and Python's finalisation through it, end a thread by
// unwinding its stack: the unwind goes through a task, and the loop's frames
// go as the thread's stack does.
TEST(Task, AThreadEndedInsideATaskUnwindsThroughIt) {
    std::atomic<int> destroyed = 0;
    bool resumed = false;
    bool returned = false;
    auto ends_thread = [](frame_probe) -> task<void> {
        pthread_exit(nullptr);
        co_return;
    };
    auto parent = [](task<void> child, frame_probe, bool& resumed) -> task<void> {
        co_await std::move(child);
        resumed = true;
    };
    std::thread ended([&] {
        event_loop loop;
        loop.spawn(parent(ends_thread(frame_probe(destroyed)), frame_probe(destroyed), resumed));
        loop.run();
        returned = true;
    });
    ended.join();
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(returned);
}

}  // namespace
