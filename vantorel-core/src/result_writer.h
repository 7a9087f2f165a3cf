#pragma once
// Owns one request's callbacks and makes sure exactly one outcome reaches
// them: the one given to end(), or LOOP_EXITED when the writer is destroyed
// first (its coroutine was destroyed with the loop). The callbacks are
// deleted right after on_end. An exception from on_end leaves end(); from
// the writer's destruction it is dropped.
#include "check.h"
#include "cycle_end.h"
#include "outcome.h"
#include "request_callbacks.h"

#include <cstdint>
#include <memory>
#include <stop_token>

namespace vantorel {

class result_writer {
public:
    explicit result_writer(std::unique_ptr<request_callbacks> callbacks);
    result_writer(result_writer&& other) noexcept = default;
    // Ends the callbacks this writer still owns with LOOP_EXITED first.
    result_writer& operator=(result_writer&& other) noexcept;
    ~result_writer();

    // Once, at the request's end.
    void end(outcome&& result);

    // Inline: the write-back calls them for each sequence of every step.
    void on_token(std::int64_t token) {
        VANTOREL_CHECK(callbacks_ != nullptr);
        callbacks_->on_token(token);
    }
    void on_cycle_end(cycle_end&& end);
    bool cancelled() const {
        VANTOREL_CHECK(callbacks_ != nullptr);
        return callbacks_->cancelled();
    }
    std::stop_token cancellation() const {
        VANTOREL_CHECK(callbacks_ != nullptr);
        return callbacks_->cancellation();
    }

    bool ended() const { return callbacks_ == nullptr; }

private:
    // end() with LOOP_EXITED; an exception from on_end is dropped.
    void end_exited() noexcept;

    std::unique_ptr<request_callbacks> callbacks_;
};

}  // namespace vantorel
