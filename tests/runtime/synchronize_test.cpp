/*
 * Tests vantorel::synchronize, whose task, once awaited, adds a host callback to a device stream
 * and resumes the awaiting root on its loop when that callback runs. The device's host_control
 * hooks read callback counters and inject stream and add-callback errors. The checks are that one
 * callback is added and run, that nothing starts before the await, that earlier stream work is
 * waited for while other roots still run, and that errors reach the loop as its exception.
 */
#include <vantorel/synchronize.h>

#include "device/device.h"
#include "device/host_control.h"
#include "loop_probes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vantorel;
using namespace vantorel::testing;
namespace dev = vantorel::device;

namespace {

// Stops the loop itself, so resumed being true shows the await completed.
task<void> synchronizes(dev::stream s, bool& resumed) {
    co_await vantorel::synchronize(s);
    resumed = true;
    event_loop::current()->stop();
}

TEST(Synchronize, DrainedStreamCompletesThroughTheCallback) {
    dev::stream s = dev::stream_from_pool(0);
    auto before = dev::host::read_counters();
    bool resumed = false;
    event_loop loop;
    loop.spawn(synchronizes(s, resumed));
    EXPECT_FALSE(loop.run());
    ASSERT_EQ(dev::synchronize(s), dev::error::success);  // the callback's own bookkeeping ends after it resolved
    auto after = dev::host::read_counters();
    EXPECT_TRUE(resumed);
    // One callback per synchronize, and it has run: the device synchronize above waited for it.
    EXPECT_EQ(after.callbacks_added - before.callbacks_added, 1u);
    EXPECT_EQ(after.callbacks_run - before.callbacks_run, 1u);
}

TEST(Synchronize, WaitsForEarlierWorkOnTheStream) {
    // Earlier work that holds the callback thread: synchronize cannot finish
    // before it does, and the loop thread stays free meanwhile.
    static std::atomic<bool> release, earlier_done;
    // Reset on each run; static because the captureless callback lambda must reach them to convert
    // to a plain function pointer.
    release = false;
    earlier_done = false;
    auto earlier = [](dev::error, void*) {
        while (!release) std::this_thread::yield();
        earlier_done = true;
    };
    auto root = [](dev::stream s, bool& after_earlier) -> task<void> {
        co_await vantorel::synchronize(s);
        after_earlier = earlier_done;
        event_loop::current()->stop();
    };
    dev::stream s = dev::stream_from_pool(0);
    // Queued first, this callback holds the stream until release is set.
    ASSERT_EQ(dev::add_callback(s, earlier, nullptr), dev::error::success);
    bool after_earlier = false, other_ran = false;
    event_loop loop;
    loop.spawn(root(s, after_earlier));
    // It runs while the callback blocks, showing the loop thread is not held during the wait.
    loop.spawn([](bool& ran) -> task<void> {
        ran = true;
        co_return;
    }(other_ran));
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    EXPECT_FALSE(loop.run());
    releaser.join();
    EXPECT_TRUE(after_earlier);
    EXPECT_TRUE(other_ran);
}

TEST(Synchronize, NothingHappensUntilAwaited) {
    auto before = dev::host::read_counters();
    { task<void> unawaited = vantorel::synchronize(dev::stream_from_pool(0)); }
    EXPECT_EQ(dev::host::read_counters().callbacks_added, before.callbacks_added);
}

TEST(Synchronize, StreamErrorsAndFailedCallbacksPanicTheLoop) {
    struct fault {
        const char* name;
        void (*inject)(dev::stream);
        const char* message;
    };
    // Each expected message is "synchronize: " followed by the device error's text.
    const fault faults[] = {
        {"sticky stream error", [](dev::stream s) { dev::host::inject_stream_error(s, dev::error::illegal_address); },
         "synchronize: an illegal memory access was encountered"},
        {"add-callback failure", [](dev::stream) { dev::host::fail_next_add_callback(dev::error::invalid_value); },
         "synchronize: invalid argument"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        dev::stream s = dev::stream_from_pool(0);
        f.inject(s);
        bool resumed = false;
        {
            event_loop loop;
            loop.spawn(synchronizes(s, resumed));
            // run returns the loop's exception, which carries the error's message.
            EXPECT_EQ(message_of(loop.run()), f.message);
        }
        // Reported once, by the loop's exception: no later launch check on
        // this thread finds it again.
        EXPECT_EQ(dev::get_last_error(), dev::error::success);
        // Clears the injected sticky error so the pooled stream works for the next case and later
        // tests.
        dev::host::clear_stream_error(s);
        EXPECT_FALSE(resumed);
    }
}

}  // namespace
