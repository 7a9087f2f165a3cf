#include "request_buffer.h"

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
        if (buffer) buffer->cancel();
        buffer = std::move(other.buffer);
    }
    return *this;
}

request_handle::~request_handle() {
    if (buffer) buffer->cancel();
}

}  // namespace vantorel
