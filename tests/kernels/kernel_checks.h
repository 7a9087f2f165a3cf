#pragma once
// Shared checks of the kernel tests: exact error messages, and proof that a
// call queued no kernel and left no launch error behind.
#include "device/device.h"
#include "device/host_control.h"

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <string>

namespace vantorel::testing {

// Runs f and expects it to raise E with exactly `message`.
template <class E = c10::Error, class F>
void expect_message(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "nothing raised; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.msg(), message);
    }
}

// Runs f and expects that it launched nothing and left no launch error.
template <class F>
void expect_no_launch(F&& f) {
    (void)device::get_last_error();
    device::host::reset_observations();
    f();
    EXPECT_TRUE(device::host::launch_trace().empty());
    EXPECT_EQ(device::get_last_error(), device::error::success);
}

// The launches of the last call.
template <class F>
std::vector<device::host::launch_record> launches_of(F&& f) {
    device::host::reset_observations();
    f();
    return device::host::launch_trace();
}

}  // namespace vantorel::testing
