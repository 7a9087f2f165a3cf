/*
 * Implements the buffer's locked writes and its one-swap take, and the handle that fronts the
 * buffer for Python. append, end and take all lock the same mutex. take swaps pending with an
 * empty taken_results, so the lock covers only the swap and each result comes out of exactly one
 * take. The handle checks its process before reaching the buffer, and cancels on destruction or
 * reassignment unless it came through fork.
 */
#include "request_buffer.h"

#include "format.h"

#include <stdexcept>
#include <utility>

namespace vantorel {

void request_buffer::append(std::int64_t token) {
    const std::lock_guard lock(mutex);
    pending.tokens.push_back(token);
}

void request_buffer::append(cycle_end&& end) {
    const std::lock_guard lock(mutex);
    pending.cycles.push_back(std::move(end));
}

void request_buffer::end(outcome&& result) {
    const std::lock_guard lock(mutex);
    pending.end = std::move(result);
}

taken_results request_buffer::take() {
    taken_results taken;
    {
        const std::lock_guard lock(mutex);
        std::swap(taken, pending);
    }
    return taken;
}

request_handle& request_handle::operator=(request_handle&& other) noexcept {
    if (this != &other) {
        let_go();
        buffer = std::move(other.buffer);
        // The moved-from handle's buffer is now null, so its own later let_go cancels nothing.
        origin = other.origin;
    }
    return *this;
}

request_handle::~request_handle() { let_go(); }

taken_results request_handle::take() {
    check_process();
    return buffer->take();
}

void request_handle::cancel() {
    check_process();
    buffer->cancel();
}

void request_handle::check_process() const {
    if (origin.inherited())
        throw std::runtime_error(format("this request belongs to process {}, the parent of this forked process, and "
                                        "its engine does not run here: submit it to an engine built in this process",
                                        origin.pid()));
}

void request_handle::let_go() noexcept {
    // A cancel would wake waits of the parent's engine thread, which is not here.
    if (buffer && !origin.inherited()) buffer->cancel();
}

}  // namespace vantorel
