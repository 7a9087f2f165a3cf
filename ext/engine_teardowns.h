#pragma once
// Engines that go while the interpreter may be heading for its exit. One is
// destroyed with the GIL given up, under a leave that the exit waits for
// (gil_free_leave.h): by the thread that let it go, or by a thread of its own
// when the last reference went on the engine thread (the cyclic garbage
// collector, or any Python code, running inside a store's fetch or put),
// which cannot join itself. Refused the leave, it is stopped and left.
#include "engine.h"

#include <memory>

namespace vantorel {

// Stops the engine's loop and hands the engine to a thread of its own that
// destroys it; refused the leave, leaves it unreleased instead. Called on
// the engine thread, GIL held; never throws.
void destroy_off_thread(std::unique_ptr<engine> e) noexcept;

// Stops the engine's loop and lets the engine go without destroying it: its
// thread ends by itself, its memory and its store stay with the process.
void leave_unreleased(std::unique_ptr<engine> e) noexcept;

}  // namespace vantorel
