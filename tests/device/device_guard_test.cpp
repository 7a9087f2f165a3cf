// The device and stream guards follow PyTorch's rules, which a GPU would
// show: a guard's destructor never throws (after a sticky fault cudaGetDevice
// itself fails, and a throw there ends the process) and never creates a
// context (cudaSetDevice makes one, a few hundred MB, on the device a new
// thread starts on).
#include "device/device.h"
#include "device/host_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel::device;

namespace {

struct Guards : ::testing::Test {
    void SetUp() override {
        host::set_device_count(2);
        host::forget_contexts();
        host::reset_observations();
    }
    void TearDown() override {
        host::clear_device_error(0);
        host::clear_device_error(1);
        host::set_device_count(1);
        (void)get_last_error();
    }
};

// Runs f on a new thread, whose current device is 0 without a context, as
// the engine thread starts.
template <class F>
void on_new_thread(F f) {
    std::thread t(f);
    t.join();
}

}  // namespace

TEST_F(Guards, RestoringADeviceWithoutAContextMakesNone) {
    on_new_thread([] {
        { const device_guard on_zero(0); }  // the thread's current device already: nothing to set
        EXPECT_FALSE(host::has_context(0));
        {
            const device_guard on_one(1);
            EXPECT_EQ(current_device(), 1);
        }
        // PyTorch reports device 0 as current again, but nothing was made on it.
        EXPECT_EQ(current_device(), 0);
        EXPECT_TRUE(host::has_context(1));
        EXPECT_FALSE(host::has_context(0));

        const stream on_one = stream_from_pool(1);
        {
            const stream_guard guard(on_one);
            EXPECT_EQ(current_device(), 1);
            EXPECT_EQ(current_stream(), on_one);
        }
        EXPECT_EQ(current_device(), 0);
        EXPECT_EQ(current_stream(0), default_stream(0));
        EXPECT_FALSE(host::has_context(0));

        // Work on the remembered device makes it CUDA's current one, as
        // PyTorch's current stream does: then it needs its context.
        EXPECT_EQ(current_stream(), default_stream(0));
        EXPECT_TRUE(host::has_context(0));
    });
    EXPECT_TRUE(host::device_warnings().empty());
}

TEST_F(Guards, ADeviceWithAContextIsMadeCurrentAgain) {
    on_new_thread([] {
        void* p = nullptr;
        ASSERT_EQ(alloc_pinned(&p, 64), error::success);  // work in device 0's context makes it
        ASSERT_EQ(free_pinned_here(p), error::success);
        { const device_guard on_one(1); }
        // CUDA is back on device 0, not merely remembered there: a fault of
        // device 1 no longer touches work on device 0.
        host::inject_device_error(1, error::illegal_address);
        EXPECT_EQ(current_device(), 0);
        EXPECT_NO_THROW((void)current_stream());
        EXPECT_EQ(get_last_error(), error::success);
    });
    EXPECT_TRUE(host::device_warnings().empty());
}

// The pinned pool's memory may go on any thread: it is freed in the context
// it was pinned in, and wakes no other device.
TEST_F(Guards, PinnedMemoryIsFreedInTheContextOfItsDevice) {
    void* p = nullptr;
    on_new_thread([&] {
        const device_guard on_one(1);
        ASSERT_EQ(alloc_pinned(&p, 64), error::success);
    });
    on_new_thread([&] { EXPECT_EQ(free_pinned(p, 1), error::success); });
    EXPECT_TRUE(host::has_context(1));
    EXPECT_FALSE(host::has_context(0));
    EXPECT_FALSE(is_pinned(p));

    // Under a sticky fault of that device, no guard can be made: the free is
    // tried where the thread is, and nothing leaks.
    on_new_thread([&] {
        const device_guard on_one(1);
        ASSERT_EQ(alloc_pinned(&p, 64), error::success);
    });
    host::inject_device_error(1, error::illegal_address);
    on_new_thread([&] {
        EXPECT_EQ(free_pinned(p, 1), error::success);
        EXPECT_EQ(get_last_error(), error::success);
    });
    EXPECT_FALSE(is_pinned(p));
}

TEST_F(Guards, UnderAStickyFaultTheDestructorsWarnAndLeaveQuietly) {
    // A guard makes device 1 current (and a stream guard too, inside it); a
    // kernel there faults, and the guards go while the launch's error
    // unwinds. Every restore asks CUDA for the current device first, even
    // one to device 1 itself, and the fault answers: one warning each.
    for (const bool stream_guarded : {false, true}) {
        SCOPED_TRACE(stream_guarded ? "stream guard inside" : "device guard");
        host::reset_observations();
        on_new_thread([&] {
            void* p = nullptr;
            ASSERT_EQ(alloc_pinned(&p, 64), error::success);  // device 0 gets its context
            ASSERT_EQ(free_pinned_here(p), error::success);
            const stream on_one = stream_from_pool(1);
            try {
                const device_guard device(1);
                const std::optional<stream_guard> also_stream =
                    stream_guarded ? std::optional<stream_guard>(std::in_place, on_one) : std::nullopt;
                host::inject_device_error(1, error::illegal_address);
                throw std::runtime_error("a launch failed");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "a launch failed");
            }
            EXPECT_EQ(get_last_error(), error::success);  // the warnings took it
            // CUDA stayed on the faulted device: neither PyTorch nor a new
            // guard can say which one is current.
            EXPECT_THROW(current_device(), cuda_error);
            EXPECT_THROW(device_guard{0}, cuda_error);
            host::clear_device_error(1);
            EXPECT_EQ(current_device(), 1);
        });
        const std::vector<std::string> warnings = host::device_warnings();
        EXPECT_EQ(warnings.size(), stream_guarded ? 2u : 1u);
        for (const std::string& w : warnings)
            EXPECT_EQ(w, "uncheckedSetDevice() ignoring error: CUDA error: an illegal memory access was encountered");
    }
}

TEST_F(Guards, AGuardOnAMissingDeviceThrows) {
    on_new_thread([] {
        try {
            const device_guard on_two(2);
            ADD_FAILURE() << "no error";
        } catch (const cuda_error& e) {
            EXPECT_EQ(e.code(), error::invalid_device);
            EXPECT_STREQ(e.what(), "CUDA error: invalid device ordinal");
        }
        EXPECT_EQ(get_last_error(), error::success);  // as PyTorch's check, the throw read it
        EXPECT_EQ(current_device(), 0);
    });
}
