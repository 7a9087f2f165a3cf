/*
 * Each engine event is stored in the request's buffer and then signalled on the shared wake
 * descriptor. `on_end` passes the final outcome to the buffer's `end`.
 */
#include "buffered_callbacks.h"

#include <utility>

namespace vantorel {

void buffered_callbacks::on_token(std::int64_t token) {
    buffer->append(token);
    wake->notify();
}

void buffered_callbacks::on_cycle_end(cycle_end&& end) {
    buffer->append(std::move(end));
    wake->notify();
}

void buffered_callbacks::on_end(outcome&& result) {
    buffer->end(std::move(result));
    wake->notify();
}

}  // namespace vantorel
