#pragma once
// Probes for the runtime tests: frame lifetimes, passes of the loop, and
// coroutine frames that the test owns itself.
#include "next_pass.h"
#include <vantorel/event_loop.h>

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {

// Passed by value to a coroutine, its copy lives exactly as long as the
// frame, so the counter counts frame destructions.
class frame_probe {
public:
    explicit frame_probe(std::atomic<int>& destroyed) noexcept : destroyed_(&destroyed) {}
    frame_probe(frame_probe&& other) noexcept : destroyed_(std::exchange(other.destroyed_, nullptr)) {}
    ~frame_probe() {
        if (destroyed_) ++*destroyed_;
    }

private:
    std::atomic<int>* destroyed_;
};


// An eager coroutine whose frame the test owns and may destroy at any
// suspension point.
class owned_coroutine {
public:
    struct promise_type {
        owned_coroutine get_return_object() {
            return owned_coroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };

    owned_coroutine(owned_coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    ~owned_coroutine() { reset(); }
    void reset() {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

private:
    explicit owned_coroutine(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

inline task<void> stop_loop() {
    event_loop::current()->stop();
    co_return;
}

// Runs one task to its end on a fresh loop and returns its value.
template <class T>
T run_to_end(task<T> work) {
    std::optional<T> result;
    auto root = [](task<T> work, std::optional<T>& result) -> task<void> {
        result.emplace(co_await std::move(work));
        event_loop::current()->stop();
    };
    event_loop loop;
    loop.spawn(root(std::move(work), result));
    if (std::exception_ptr failure = loop.run()) std::rethrow_exception(failure);
    return std::move(*result);
}

inline std::string message_of(const std::exception_ptr& e) {
    if (!e) return "(no exception)";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

}  // namespace vantorel::testing
