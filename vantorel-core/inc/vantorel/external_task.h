#pragma once
// A one-value channel from any thread to a coroutine on an event loop. The
// supplying side (the resolver) never resumes the coroutine: it stores the
// value and queues the waiter on the waiter's loop.
#include <vantorel/event_loop.h>

#include "check.h"

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorel {

template <class T>
class external_task {
public:
    using value_type = T;

    struct state {
        std::mutex mutex;
        std::optional<value_type> value;
        event_loop::ready_node node;  // the waiting coroutine, if any
        event_loop* loop = nullptr;
        bool live = true;  // false once the awaiting side is gone

        void set_value(value_type&& v) {
            std::lock_guard lock(mutex);
            if (!live) return;  // nobody will read it
            VANTOREL_CHECK(!value);
            value.emplace(std::move(v));
            // Queued under our mutex: abandon() on the loop's thread waits
            // for this, so a frame being torn down is never queued.
            if (node.handle) loop->schedule(node);
        }
    };

    class resolver {
    public:
        resolver(resolver&&) noexcept = default;
        resolver& operator=(resolver&&) noexcept = default;
        // Dropping a resolver never resolves.
        ~resolver() = default;

        // Any thread, at most once.
        void resolve(value_type&& v) const {
            VANTOREL_CHECK(shared);
            shared->set_value(std::move(v));
        }

    private:
        friend external_task;
        explicit resolver(std::shared_ptr<state> s) noexcept : shared(std::move(s)) {}
        std::shared_ptr<state> shared;
    };

    class awaiter {
    public:
        explicit awaiter(external_task&& t) noexcept : owned(std::move(t)) {}

        bool await_ready() const noexcept {
            VANTOREL_CHECK(owned.shared);
            return false;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            state& s = *owned.shared;
            std::lock_guard lock(s.mutex);
            if (s.value) return false;
            s.loop = event_loop::current();
            VANTOREL_CHECK(s.loop != nullptr);
            s.node.handle = h;
            return true;
        }
        value_type await_resume() {
            state& s = *owned.shared;
            std::lock_guard lock(s.mutex);
            VANTOREL_CHECK(s.value.has_value());
            return std::move(*s.value);
        }

    private:
        external_task owned;  // abandoned when the awaiter goes away
    };

    static std::pair<external_task, resolver> make() {
        auto s = std::make_shared<state>();
        return {external_task(s), resolver(std::move(s))};
    }

    external_task(external_task&& other) noexcept : shared(std::move(other.shared)) {}
    external_task& operator=(external_task&& other) noexcept {
        if (this != &other) {
            abandon();
            shared = std::move(other.shared);
        }
        return *this;
    }
    ~external_task() { abandon(); }

    // Awaiting consumes the task.
    awaiter operator co_await() && noexcept { return awaiter(std::move(*this)); }

    // A value that arrives from now on is dropped.
    void abandon() noexcept {
        if (!shared) return;
        std::lock_guard lock(shared->mutex);
        shared->live = false;
    }

private:
    explicit external_task(std::shared_ptr<state> s) noexcept : shared(std::move(s)) {}
    std::shared_ptr<state> shared;
};

}  // namespace vantorel
