#pragma once
// Runs coroutines to their end on a fresh event loop of the calling thread.
#include <vantorel/event_loop.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vantorel::testing {

namespace detail {
inline task<void> run_then_count(task<void> work, std::shared_ptr<int> left) {
    co_await std::move(work);
    if (--*left == 0) event_loop::current()->stop();
}

template <class T>
task<void> keep_result(task<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}
}  // namespace detail

// Spawns every task as a root of one loop, in order, and runs the loop until
// all of them have finished. The loop's panic is rethrown; roots left
// suspended by it are destroyed with the loop.
inline void run_all(std::vector<task<void>> roots) {
    if (roots.empty()) return;
    event_loop loop;
    auto left = std::make_shared<int>(static_cast<int>(roots.size()));
    for (task<void>& root : roots) loop.spawn(detail::run_then_count(std::move(root), left));
    if (std::exception_ptr panic = loop.run()) std::rethrow_exception(panic);
}

template <class T>
T run_on_loop(task<T> work) {
    std::optional<T> out;
    std::vector<task<void>> roots;
    roots.push_back(detail::keep_result(std::move(work), out));
    run_all(std::move(roots));
    return *std::move(out);
}

inline void run_on_loop(task<void> work) {
    std::vector<task<void>> roots;
    roots.push_back(std::move(work));
    run_all(std::move(roots));
}

}  // namespace vantorel::testing
