#pragma once
// task<T>: the lazily started coroutine that every asynchronous operation
// returns. Awaiting a task starts it and hands control back and forth by
// symmetric transfer, so chains of awaits neither grow the stack nor pass
// through the event loop. An exception that leaves a task's body never
// reaches the awaiting parent: the task is marked failed, the exception
// becomes the loop's panic and the parent stays suspended.
#include "check.h"

#include <cxxabi.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vantorel {

template <class T = void>
class task;

namespace detail {

// Hooks into the calling thread's event loop (defined with the loop, so this
// header does not depend on it).
void panic_current_loop(std::exception_ptr error) noexcept;
// Records a root that reached its end for the loop to reap; returns the
// coroutine to transfer to (none).
std::coroutine_handle<> finish_root(std::coroutine_handle<> root) noexcept;

template <class T>
struct value_result {
    std::optional<T> value;

    template <class U = T>
        requires std::is_constructible_v<T, U&&>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
};

struct void_result {
    void return_void() noexcept {}
};

template <class T>
struct task_promise : std::conditional_t<std::is_void_v<T>, void_result, value_result<T>> {
    std::coroutine_handle<> continuation;
    bool failed = false;

    struct final_awaiter {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<task_promise> self) noexcept {
            task_promise& p = self.promise();
            if (p.failed) return std::noop_coroutine();  // stays at its end until its owner destroys it
            if (p.continuation) return p.continuation;
            return finish_root(self);
        }
        void await_resume() const noexcept {}
    };

    task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    final_awaiter final_suspend() const noexcept { return {}; }
    // A thread being ended (its stack unwound by force, as pthread_exit and
    // Python's finalisation do) goes on unwinding: swallowing that unwind
    // aborts the process. (The unwind has no object, which UBSan would take
    // for a null reference.)
    [[gnu::no_sanitize("null")]] void unhandled_exception() {
        try {
            throw;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
        failed = true;
        panic_current_loop(std::current_exception());
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] task {
    static_assert(!std::is_reference_v<T>, "a task returns values, not references");

public:
    using promise_type = detail::task_promise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    task(task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    task& operator=(task&& other) noexcept {
        if (this != &other) {
            if (handle) handle.destroy();
            handle = std::exchange(other.handle, {});
        }
        return *this;
    }
    ~task() {
        if (handle) handle.destroy();
    }

    struct awaiter {
        handle_type child;

        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
            child.promise().continuation = parent;
            return child;
        }
        T await_resume() {
            if constexpr (!std::is_void_v<T>) {
                VANTOREL_CHECK(child.promise().value.has_value());
                return std::move(*child.promise().value);
            }
        }
    };

    // A task is awaited once; the task object keeps the child's frame until
    // it goes out of scope.
    awaiter operator co_await() noexcept {
        VANTOREL_CHECK(handle && !handle.done() && !handle.promise().continuation);
        return awaiter{handle};
    }

private:
    friend promise_type;
    friend class event_loop;

    explicit task(handle_type h) noexcept : handle(h) {}

    handle_type handle;
};

template <class T>
task<T> detail::task_promise<T>::get_return_object() noexcept {
    return task<T>(task<T>::handle_type::from_promise(*this));
}

}  // namespace vantorel
