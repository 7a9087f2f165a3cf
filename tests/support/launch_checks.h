#pragma once
// What a call launched, from the host backend's launch trace.
#include "device/device.h"
#include "device/host_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel::testing {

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
