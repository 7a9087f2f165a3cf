#pragma once
// Shared checks of the kernel tests: exact error messages, and (from
// launch_checks.h) proof that a call queued no kernel and left no launch error behind.
#include "launch_checks.h"

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace vantorel::testing {

// Runs f and expects it to raise E with exactly `message` (c10::Error's
// without the context torch appends, what() of any other exception).
template <class E = c10::Error, class F>
void expect_message(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "nothing raised; expected: " << message;
    } catch (const E& e) {
        if constexpr (std::is_base_of_v<c10::Error, E>)
            EXPECT_EQ(e.msg(), message);
        else
            EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace vantorel::testing
