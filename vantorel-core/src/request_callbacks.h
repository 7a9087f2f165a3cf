#pragma once
// The receiver of one request's events. on_end comes exactly once for every
// accepted request, after every on_token and on_cycle_end.
#include "cycle_end.h"
#include "outcome.h"

#include <cstdint>
#include <stop_token>

namespace vantorel {

class request_callbacks {
public:
    virtual ~request_callbacks() = default;
    virtual void on_token(std::int64_t token) = 0;
    virtual void on_cycle_end(cycle_end&& end) = 0;
    virtual void on_end(outcome&& result) = 0;
    // Polled by the engine; true ends the request with CANCELLED.
    virtual bool cancelled() const = 0;
    // Stops when cancelled() turns true, on whichever thread cancels, so that
    // a wait no poll would end (a fetch from the store) ends at once. The
    // default never stops: cancelled() is only polled.
    virtual std::stop_token cancellation() const { return {}; }
};

}  // namespace vantorel
