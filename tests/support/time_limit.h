#pragma once
// Runs test code that would deadlock if the fault it guards against came
// back: past its time limit the test fails and the process ends, since a
// deadlocked thread can neither be joined nor safely left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <utility>

namespace vantorel::testing {

template <class F>
void within(std::chrono::seconds limit, F&& body) {
    std::packaged_task<void()> work(std::forward<F>(body));
    std::future<void> done = work.get_future();
    std::thread runner(std::move(work));
    if (done.wait_for(limit) == std::future_status::timeout) {
        ADD_FAILURE() << "did not finish within " << limit.count() << " s: a deadlock";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    done.get();  // rethrows what the body threw
}

}  // namespace vantorel::testing
