#pragma once
// Shared checks of the kernel tests: exact error messages, and (from
// launch_checks.h) proof that a call queued no kernel and left no launch error behind.
#include "launch_checks.h"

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

}  // namespace vantorel::testing
