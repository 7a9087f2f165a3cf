#include "result_writer.h"

#include "check.h"

#include <utility>

namespace vantorel {

result_writer::result_writer(std::unique_ptr<request_callbacks> callbacks)
    : callbacks_(std::move(callbacks)) {
    VANTOREL_CHECK(callbacks_ != nullptr);
}

result_writer& result_writer::operator=(result_writer&& other) noexcept {
    if (this != &other) {
        if (callbacks_) end_exited();
        callbacks_ = std::move(other.callbacks_);
    }
    return *this;
}

result_writer::~result_writer() {
    if (callbacks_) end_exited();
}

void result_writer::end_exited() noexcept {
    // Nothing here can pass on_end's exception on (a destructor, a noexcept
    // assignment): it is dropped, and the callbacks are deleted all the same.
    try {
        end(std::unexpected(request_error::LOOP_EXITED));
    } catch (...) {
    }
}

void result_writer::end(outcome&& result) {
    VANTOREL_CHECK(callbacks_ != nullptr);
    // Taken out first: the writer counts as ended even if on_end throws, and
    // the callbacks are deleted on the way out either way.
    const std::unique_ptr<request_callbacks> callbacks = std::move(callbacks_);
    callbacks->on_end(std::move(result));
}

void result_writer::on_cycle_end(cycle_end&& end) {
    VANTOREL_CHECK(callbacks_ != nullptr);
    callbacks_->on_cycle_end(std::move(end));
}

}  // namespace vantorel
