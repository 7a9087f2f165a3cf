#pragma once
// The single-threaded executor of one engine. It owns the root coroutines
// spawned on it and resumes whatever is queued on its ready list, one pass
// at a time. Only the loop's own thread (in run() and in the destructor)
// resumes or destroys coroutines; other threads only spawn, schedule and
// stop.
#include <vantorel/task.h>

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace vantorel {

class event_loop {
public:
    // Intrusive element of the ready list; it lives in whatever waits, so
    // queuing never allocates. On at most one ready list at a time.
    struct ready_node {
        std::coroutine_handle<> handle;
        ready_node* next = nullptr;
    };

    event_loop() = default;
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;
    // Destroys every root still owned, without resuming anything queued.
    ~event_loop();

    // Takes an unstarted root and queues its start. Any thread. Once the
    // loop is being destroyed it refuses: it returns false and leaves the
    // root with the caller, who must then answer for it. An allocation
    // failure also leaves the root with the caller.
    bool spawn(task<void>&& root);
    // Appends the node to the next pass. Any thread.
    void schedule(ready_node& node);
    // After the current pass, run() returns. Any thread.
    void stop();
    // Records the first exception that escaped a coroutine; later ones are
    // dropped. Loop thread only.
    void panic(std::exception_ptr error) noexcept;
    // Runs passes until stopped or panicked; returns the panic (empty when
    // stopped without one).
    std::exception_ptr run();
    // How long run() has slept so far, waiting for work with nothing ready:
    // what is left of its thread's time is the work itself. Loop thread
    // only, or once run() has returned.
    std::chrono::nanoseconds idle_time() const noexcept { return idle; }

    // The loop that the calling thread is running, or null.
    static event_loop* current() noexcept;

private:
    struct spawned_root {
        task<void> owner;
        ready_node start;
    };

    friend std::coroutine_handle<> detail::finish_root(std::coroutine_handle<>) noexcept;
    void reap_finished();

    std::mutex mutex;
    std::condition_variable wakeup;
    ready_node* ready_head = nullptr;
    ready_node* ready_tail = nullptr;
    bool stopping = false;
    // Set once destruction begins: later schedules are ignored and later
    // spawns refused, since the frames behind them are going away.
    bool destroying = false;
    std::unordered_map<void*, spawned_root> roots;
    std::exception_ptr first_exception;
    std::coroutine_handle<> finished;  // a root that just ended, until reaped
    std::chrono::nanoseconds idle{0};
};

}  // namespace vantorel
