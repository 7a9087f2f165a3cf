#pragma once
// A flag on which coroutines of one loop wait until another coroutine of the
// same loop signals it. It stays signalled: to wait again, replace it. No
// lock: every operation runs on the loop's thread.
#include <vantorel/event_loop.h>

#include <coroutine>

namespace vantorel {

class one_shot_event {
public:
    // Lives in the awaiting coroutine's frame, from suspension to resumption.
    class waiter {
    public:
        explicit waiter(one_shot_event& e) noexcept : event(&e) {}
        waiter(const waiter&) = delete;
        waiter& operator=(const waiter&) = delete;
        // A frame destroyed while waiting leaves the event's list.
        ~waiter() {
            if (linked) unlink();
        }

        bool await_ready() const noexcept { return event->signalled; }
        void await_suspend(std::coroutine_handle<> h) noexcept {
            node.handle = h;
            next = event->waiters;
            event->waiters = this;
            linked = true;
        }
        void await_resume() const noexcept {}

    private:
        friend one_shot_event;
        void unlink() noexcept;

        one_shot_event* event;
        event_loop::ready_node node;
        waiter* next = nullptr;
        bool linked = false;
    };

    one_shot_event() = default;
    one_shot_event(const one_shot_event&) = delete;
    one_shot_event& operator=(const one_shot_event&) = delete;
    // Waiters still on the list are let go; they stay suspended.
    ~one_shot_event();

    waiter operator co_await() noexcept { return waiter(*this); }
    // Queues every waiter on the current loop, the last to wait first.
    void signal();

private:
    waiter* waiters = nullptr;
    bool signalled = false;
};

}  // namespace vantorel
