/*
 * Tests external_task, whose make() returns an awaitable value and a resolver that may resolve it
 * from any thread. Roots on an event_loop await the value, and frame_probe counters show when
 * their frames go. The cases cover a value resolved before the await, one resolved from another
 * thread, resolves after the awaiting frame or its loop is gone, a resolver dropped unresolved,
 * and misuse that ends the process.
 */
#include <vantorel/external_task.h>

#include "loop_probes.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>

using namespace vantorel;
using namespace vantorel::testing;

namespace {

using int_task = external_task<int>;

TEST(ExternalTask, ResolvedBeforeTheAwaitDoesNotSuspend) {
    auto root = [](int& got) -> task<void> {
        auto [value, resolver] = int_task::make();
        resolver.resolve(42);
        // After a stop nothing queued runs, so only going on at once gets here.
        event_loop::current()->stop();
        // Had the await suspended, the stopped loop would destroy the frame unresumed and got
        // would stay 0.
        got = co_await std::move(value);
    };
    int got = 0;
    event_loop loop;
    loop.spawn(root(got));
    EXPECT_FALSE(loop.run());
    EXPECT_EQ(got, 42);
}

TEST(ExternalTask, ResolvedFromAnotherThreadResumesOnTheLoopThread) {
    auto root = [](std::thread& supplier, std::thread::id& resumed_on) -> task<void> {
        auto [value, resolver] = external_task<std::unique_ptr<int>>::make();
        // The 10 ms sleep makes it likely the root is already suspended, so the resolve must reach
        // a loop thread that is waiting.
        supplier = std::thread([resolver = std::move(resolver)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            resolver.resolve(std::make_unique<int>(7));
        });
        std::unique_ptr<int> got = co_await std::move(value);
        resumed_on = std::this_thread::get_id();
        if (*got == 7) event_loop::current()->stop();
    };
    std::thread supplier;
    std::thread::id resumed_on;
    event_loop loop;
    loop.spawn(root(supplier, resumed_on));
    EXPECT_FALSE(loop.run());
    // Read before join: a joined std::thread reports a default-constructed id.
    std::thread::id supplier_id = supplier.get_id();
    supplier.join();
    // The main thread ran loop.run, so the resume came through the loop and not on the supplier
    // thread.
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_NE(resumed_on, supplier_id);
}

template <class T>
task<void> awaits(external_task<T> value, bool& resumed, frame_probe) {
    co_await std::move(value);
    resumed = true;
}

// A value that counts its own destructions.
struct counted {
    // The defaulted move leaves the source's pointer null, so only an instance still holding it
    // adds to the count.
    std::shared_ptr<std::atomic<int>> destroyed;
    counted(counted&&) noexcept = default;
    explicit counted(std::shared_ptr<std::atomic<int>> d) : destroyed(std::move(d)) {}
    ~counted() {
        if (destroyed) ++*destroyed;
    }
};

TEST(ExternalTask, ResolvedAfterTheAwaitingFrameIsGoneIsDropped) {
    auto [value, resolver] = external_task<counted>::make();
    bool resumed = false;
    std::atomic<int> destroyed = 0;
    auto loop = std::make_unique<event_loop>();
    loop->spawn(awaits(std::move(value), resumed, frame_probe(destroyed)));
    loop->spawn(stop_loop());
    EXPECT_FALSE(loop->run());
    // Destroying the loop destroys the still-suspended awaiting frame while its resolver lives on.
    loop.reset();
    EXPECT_EQ(destroyed, 1);

    // Nothing may reach the destroyed loop or store the value.
    auto value_destroyed = std::make_shared<std::atomic<int>>(0);
    {
        counted late(value_destroyed);
        resolver.resolve(std::move(late));
        EXPECT_TRUE(late.destroyed);  // left with the caller
    }
    // The single destruction is late's own at the closing brace.
    EXPECT_EQ(*value_destroyed, 1);
    EXPECT_FALSE(resumed);
}

TEST(ExternalTask, DroppedResolverLeavesTheWaiterUntilTheLoopGoes) {
    bool resumed = false;
    std::atomic<int> destroyed = 0;
    {
        event_loop loop;
        {
            // The resolver goes out of scope at the closing brace, before run, without ever
            // resolving.
            auto [value, resolver] = int_task::make();
            loop.spawn(awaits(std::move(value), resumed, frame_probe(destroyed)));
        }
        // Stopping only in the second pass gives any wakeup from the dropped resolver a pass to
        // run in.
        loop.spawn([]() -> task<void> {
            co_await next_pass{};
            event_loop::current()->stop();
        }());
        EXPECT_FALSE(loop.run());
        // The waiter is still suspended here; its frame goes with the loop at the closing brace.
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(destroyed, 1);
}

// Busy-waits rather than sleeping, so delays of a few microseconds are actually held.
void spin_for(std::chrono::microseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Each frame takes a while to go, so the loop's teardown is long and the
// suppliers' resolves land all through it.
struct slow_teardown {
    ~slow_teardown() { spin_for(std::chrono::microseconds(10)); }
};

task<void> awaits_slow_teardown(int_task value, bool& resumed, frame_probe) {
    slow_teardown hold;
    co_await std::move(value);
    resumed = true;
}

TEST(ExternalTask, ResolvesRacingLoopDestructionAreClean) {
    constexpr int rounds = 100, waiters = 100, suppliers = 4;
    for (int round = 0; round < rounds; ++round) {
        std::vector<int_task::resolver> resolvers;
        std::atomic<int> destroyed = 0;
        bool resumed = false;  // only ever written on the loop thread
        auto loop = std::make_unique<event_loop>();
        for (int i = 0; i < waiters; ++i) {
            auto [value, resolver] = int_task::make();
            loop->spawn(awaits_slow_teardown(std::move(value), resumed, frame_probe(destroyed)));
            resolvers.push_back(std::move(resolver));
        }
        loop->spawn(stop_loop());
        // Every waiter is now suspended on its value and the loop still owns the frames.
        ASSERT_FALSE(loop->run());

        // Four suppliers plus the main thread, so the resolves and the loop's reset begin
        // together.
        std::latch start(suppliers + 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < suppliers; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Thread t takes indexes t, t+4, t+8 and so on; with 4 suppliers, thread 1
                // resolves 1, 5, …, 97, and each index is taken once.
                for (int i = t; i < waiters; i += suppliers) {
                    // Dropped once it resolved, as a store future's is: the
                    // state then goes with the frame.
                    int_task::resolver resolver = std::move(resolvers[i]);
                    resolver.resolve(int{i});
                    spin_for(std::chrono::microseconds(20));
                }
            });
        start.arrive_and_wait();
        // 100 frames of about 10 µs each keep the teardown going while resolves arrive every 20
        // µs.
        loop.reset();
        for (auto& t : threads) t.join();
        // Whichever side won each race, every frame went exactly once and none resumed.
        ASSERT_EQ(destroyed, waiters);
        ASSERT_FALSE(resumed);
    }
}

TEST(ExternalTask, BrokenInvariantsEndTheProcess) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // instead of a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto resolve_twice = [] {
        auto [value, resolver] = int_task::make();
        resolver.resolve(1);
        resolver.resolve(2);
    };
    EXPECT_DEATH(resolve_twice(), "check failed: !value");

    auto await_without_state = []() -> task<int> {
        auto [value, resolver] = int_task::make();
        int_task taken = std::move(value);
        // value was moved into taken, so it has no shared state left to await.
        co_return co_await std::move(value);
    };
    EXPECT_DEATH(run_to_end(await_without_state()), "check failed: owned.shared");
}

}  // namespace
