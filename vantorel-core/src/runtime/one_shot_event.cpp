/*
 * A one-shot event keeps its waiters in a singly linked list; signal marks it signalled and
 * schedules each waiter's node on the current loop, clearing linked flags as unlink and the
 * destructor also do.
 */
#include <vantorel/one_shot_event.h>

#include "check.h"

#include <utility>

namespace vantorel {

void one_shot_event::waiter::unlink() noexcept {
    for (waiter** link = &event->waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
    linked = false;
}

one_shot_event::~one_shot_event() {
    for (waiter* w = waiters; w != nullptr; w = w->next) w->linked = false;
}

void one_shot_event::signal() {
    signalled = true;
    waiter* w = std::exchange(waiters, nullptr);
    // Without waiters no loop is needed.
    if (w == nullptr) return;
    event_loop* loop = event_loop::current();
    VANTOREL_CHECK(loop != nullptr);
    while (w != nullptr) {
        w->linked = false;
        waiter* next = w->next;
        loop->schedule(w->node);
        w = next;
    }
}

}  // namespace vantorel
