#include "gil_free_leave.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>

namespace py = pybind11;

namespace vantorel {
namespace {

struct leaves {
    std::mutex mutex;
    std::condition_variable none_held;
    int held = 0;
    bool exit_began = false;
    std::thread::id exiting;  // that waits, once exit_began
};

// Never destroyed: a thread holding a leave may still run while the process
// exits. A child of fork() has none of the parent's other threads, so it
// waits for none of their leaves, and its lock and condition are made anew.
leaves& all() {
    static leaves* const l = [] {
        auto* made = new leaves;
        pthread_atfork(nullptr, nullptr, [] {
            leaves& l = all();
            new (&l.mutex) std::mutex;
            new (&l.none_held) std::condition_variable;
            l.held = 0;
        });
        return made;
    }();
    return *l;
}

}  // namespace

gil_free_leave::gil_free_leave() noexcept {
    leaves& l = all();
    const std::lock_guard lock(l.mutex);
    held = !l.exit_began || std::this_thread::get_id() == l.exiting;
    if (held) ++l.held;
}

gil_free_leave::~gil_free_leave() {
    if (!held) return;
    leaves& l = all();
    {
        const std::lock_guard lock(l.mutex);
        --l.held;
    }
    l.none_held.notify_all();
}

void wait_for_gil_free_work() {
    const py::gil_scoped_release nogil;
    leaves& l = all();
    std::unique_lock lock(l.mutex);
    // Refused from here on, so a thread that keeps taking leaves (submitting
    // in a loop, say) cannot hold the exit back.
    l.exit_began = true;
    l.exiting = std::this_thread::get_id();
    l.none_held.wait(lock, [&] { return l.held == 0; });
}

}  // namespace vantorel
