#include "engine_teardowns.h"

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <pthread.h>

namespace py = pybind11;

namespace vantorel {
namespace {

struct teardowns {
    std::mutex mutex;
    std::condition_variable none_left;
    int pending = 0;
    bool exit_waited = false;
    std::thread::id exiting;  // that waited, once exit_waited
};

// Never destroyed: a destroying thread may still run while the process exits.
// A child of fork() has none of the parent's destroying threads, so it waits
// for none of their teardowns, and its lock and condition are made anew.
teardowns& all() {
    static teardowns* const t = [] {
        auto* made = new teardowns;
        pthread_atfork(nullptr, nullptr, [] {
            teardowns& t = all();
            new (&t.mutex) std::mutex;
            new (&t.none_left) std::condition_variable;
            t.pending = 0;
        });
        return made;
    }();
    return *t;
}

}  // namespace

gil_free_teardown::gil_free_teardown() noexcept {
    teardowns& t = all();
    const std::lock_guard lock(t.mutex);
    held = !t.exit_waited || std::this_thread::get_id() == t.exiting;
    if (held) ++t.pending;
}

gil_free_teardown::~gil_free_teardown() {
    if (!held) return;
    teardowns& t = all();
    {
        const std::lock_guard lock(t.mutex);
        --t.pending;
    }
    t.none_left.notify_all();
}

void destroy_off_thread(std::unique_ptr<engine> e) noexcept {
    gil_free_teardown teardown;
    if (!teardown) {
        leave_unreleased(std::move(e));
        return;
    }
    e->stop();
    // A raw pointer, so a thread that cannot start leaves the engine alone:
    // destroying it here, on its own thread, would join itself.
    engine* const stopped = e.release();
    try {
        std::thread([stopped, teardown = std::move(teardown)] {
            delete stopped;  // joins the engine thread, then destroys the rest
        }).detach();
    } catch (const std::exception&) {
        // No thread to destroy it: the loop still stops and every request
        // still ends, and the engine's memory stays with the process.
        std::fputs("vantorel: an engine dropped on its own thread could not be destroyed\n", stderr);
    }
}

void leave_unreleased(std::unique_ptr<engine> e) noexcept {
    e->stop();
    (void)e.release();
}

void wait_for_engine_teardowns() {
    const py::gil_scoped_release nogil;
    teardowns& t = all();
    std::unique_lock lock(t.mutex);
    t.none_left.wait(lock, [&] { return t.pending == 0; });
    t.exit_waited = true;
    t.exiting = std::this_thread::get_id();
}

}  // namespace vantorel
