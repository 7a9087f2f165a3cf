#pragma once
#include <vantorel/event_loop.h>

#include <coroutine>

namespace vantorel::testing {

// Suspends and queues the coroutine again: it goes on in the loop's next pass.
struct next_pass {
    event_loop::ready_node node{};
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        node.handle = h;
        event_loop::current()->schedule(node);
    }
    void await_resume() const noexcept {}
};

}  // namespace vantorel::testing
