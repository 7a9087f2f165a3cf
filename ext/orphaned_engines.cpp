#include "orphaned_engines.h"

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace vantorel {
namespace {

struct orphans {
    std::mutex mutex;
    std::condition_variable none_left;
    int pending = 0;
};

// Never destroyed: a destroying thread may still run while the process exits.
orphans& all() {
    static orphans* const o = new orphans;
    return *o;
}

}  // namespace

void destroy_off_thread(std::unique_ptr<engine> e) noexcept {
    e->stop();
    orphans& o = all();
    {
        const std::lock_guard lock(o.mutex);
        ++o.pending;
    }
    try {
        std::thread([e = std::move(e)]() mutable {
            e.reset();  // joins the engine thread, then destroys the rest
            orphans& o = all();
            {
                const std::lock_guard lock(o.mutex);
                --o.pending;
            }
            o.none_left.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // No thread to destroy it: the loop still stops and every request
        // still ends, and the engine's memory stays with the process.
        const std::lock_guard lock(o.mutex);
        --o.pending;
        std::fputs("vantorel: an engine dropped on its own thread could not be destroyed\n", stderr);
    }
}

void wait_for_orphaned_engines() {
    const py::gil_scoped_release nogil;
    orphans& o = all();
    std::unique_lock lock(o.mutex);
    o.none_left.wait(lock, [&] { return o.pending == 0; });
}

}  // namespace vantorel
