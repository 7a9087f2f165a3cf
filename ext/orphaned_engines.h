#pragma once
// Engines whose last Python reference went on their own engine thread: the
// cyclic garbage collector, or any Python code, running inside a store's
// fetch or put there. That thread cannot join itself, so another thread
// destroys the engine once the engine thread has ended; the interpreter's
// exit waits for those threads.
#include "engine.h"

#include <memory>

namespace vantorel {

// Stops the engine's loop and hands the engine to a thread of its own that
// destroys it. Called on the engine thread; never throws.
void destroy_off_thread(std::unique_ptr<engine> e) noexcept;

// Returns once every engine handed over has been destroyed. GIL held; it is
// released meanwhile, since destroying an engine takes it to let its store go.
void wait_for_orphaned_engines();

}  // namespace vantorel
