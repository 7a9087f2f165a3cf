#include "engine_teardowns.h"

#include "gil_free_leave.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

namespace vantorel {

void destroy_off_thread(std::unique_ptr<engine> e) noexcept {
    gil_free_leave leave;
    if (!leave) {
        leave_unreleased(std::move(e));
        return;
    }
    e->stop();
    // A raw pointer, so a thread that cannot start leaves the engine alone:
    // destroying it here, on its own thread, would join itself.
    engine* const stopped = e.release();
    try {
        std::thread([stopped, leave = std::move(leave)] {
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

}  // namespace vantorel
