#pragma once
// Engines that go while the interpreter may be heading for its exit. Once it
// finalises, a thread other than the finalising one that takes the GIL is
// ended by a forced unwind, which no destructor may pass. So before it
// finalises, the exit waits for every engine being destroyed with the GIL
// given up: by the thread that let it go, or by a thread of its own when the
// last reference went on the engine thread (the cyclic garbage collector, or
// any Python code, running inside a store's fetch or put), which cannot join
// itself. Past that wait, only the exiting thread gives up the GIL for one.
#include "engine.h"

#include <memory>
#include <utility>

namespace vantorel {

// Leave to destroy an engine with the GIL given up, and to take the GIL back
// meanwhile and afterwards: while it is held, the exit waits before it
// finalises. Made with the GIL held; not held once the exit has passed its
// wait, on every thread but the exiting one, which must then keep the GIL.
class gil_free_teardown {
public:
    gil_free_teardown() noexcept;
    gil_free_teardown(gil_free_teardown&& other) noexcept : held(std::exchange(other.held, false)) {}
    gil_free_teardown& operator=(gil_free_teardown&&) = delete;
    ~gil_free_teardown();

    explicit operator bool() const noexcept { return held; }

private:
    bool held;
};

// Stops the engine's loop and hands the engine to a thread of its own that
// destroys it; past the exit's wait, leaves it unreleased instead. Called on
// the engine thread, GIL held; never throws.
void destroy_off_thread(std::unique_ptr<engine> e) noexcept;

// Stops the engine's loop and lets the engine go without destroying it: its
// thread ends by itself, its memory and its store stay with the process.
void leave_unreleased(std::unique_ptr<engine> e) noexcept;

// Returns once every engine being destroyed with the GIL given up is
// destroyed, and from then on refuses that leave to every other thread. The
// interpreter's exit calls it before finalising; GIL held, and released
// meanwhile, since those engines may need it for their stores.
void wait_for_engine_teardowns();

}  // namespace vantorel
