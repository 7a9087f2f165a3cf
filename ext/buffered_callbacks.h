#pragma once
// A request's callbacks as the Python module gives them to the engine: each
// event goes into the request's buffer, then wakes Python through the
// engine's descriptor. They run on the engine thread without the GIL.
#include "request_buffer.h"
#include "request_callbacks.h"
#include "wake_fd.h"

#include <cstdint>
#include <memory>

namespace vantorel {

class buffered_callbacks final : public request_callbacks {
public:
    buffered_callbacks(std::shared_ptr<request_buffer> buffer, std::shared_ptr<wake_fd> wake) noexcept
        : buffer(std::move(buffer)), wake(std::move(wake)) {}

    // Each stores its result before it notifies, so a Python reader that
    // clears the wake and then takes never misses one.
    void on_token(std::int64_t token) override;
    void on_cycle_end(cycle_end&& end) override;
    void on_end(outcome&& result) override;
    bool cancelled() const override { return buffer->cancelled(); }
    std::stop_token cancellation() const override { return buffer->cancellation(); }

private:
    std::shared_ptr<request_buffer> buffer;
    std::shared_ptr<wake_fd> wake;
};

}  // namespace vantorel
