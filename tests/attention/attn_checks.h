#pragma once
// Shared fixture pieces of the attention tests: exact error messages, and the
// pools of a valid call laid out as the cache lays them out.
#include "device/device.h"
#include "device/host_control.h"

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <string>

namespace vantorel::testing {

// Runs f and expects it to raise E with exactly `message`.
template <class E = c10::Error, class F>
::testing::AssertionResult raises(F&& f, const std::string& message) {
    try {
        f();
    } catch (const E& e) {
        if (e.msg() == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "raised \"" << e.msg() << "\", expected \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "raised another type: " << e.what();
    }
    return ::testing::AssertionFailure() << "nothing raised; expected \"" << message << "\"";
}

// The virtual device's properties for the scope of one test.
class scoped_device_properties {
public:
    explicit scoped_device_properties(const device::properties& p) { device::host::set_properties(p); }
    ~scoped_device_properties() { device::host::reset_properties(); }
    scoped_device_properties(const scoped_device_properties&) = delete;
    scoped_device_properties& operator=(const scoped_device_properties&) = delete;
};

}  // namespace vantorel::testing
