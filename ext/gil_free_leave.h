#pragma once
// Giving up the GIL while the interpreter may be heading for its exit. Once it
// finalises, a thread other than the finalising one that takes the GIL back is
// ended by a forced unwind, which no destructor may pass, and a scoped
// release takes it back in its destructor. So a thread gives up the GIL only
// under a leave, and so does a destructor that runs Python code which may
// give it up (a report); the exit waits for every leave held before it
// finalises. Once the exit has begun that wait, only the exiting thread gets
// one: every other thread does its work with the GIL kept, skips the report,
// or, for an engine whose thread may need the GIL to end, leaves it.
#include <pybind11/pybind11.h>

#include <utility>

namespace vantorel {

// Leave to be without the GIL and to take it (back) meanwhile and afterwards,
// on this thread or on one it hands the leave to: while it is held, the exit
// waits before it finalises. Made with the GIL held.
class gil_free_leave {
public:
    gil_free_leave() noexcept;
    gil_free_leave(gil_free_leave&& other) noexcept : held(std::exchange(other.held, false)) {}
    gil_free_leave& operator=(gil_free_leave&&) = delete;
    ~gil_free_leave();

    explicit operator bool() const noexcept { return held; }

private:
    bool held;
};

// work() with the GIL given up under a leave, or with it kept when the leave
// is refused: for work that needs no GIL and never waits for a thread that
// may want it. GIL held on entry and on return.
template <class Work>
decltype(auto) without_gil_when_allowed(Work&& work) {
    const gil_free_leave leave;
    if (!leave) return std::forward<Work>(work)();
    const pybind11::gil_scoped_release nogil;
    return std::forward<Work>(work)();
}

// Refuses the leave from now on to every other thread, and returns once every
// leave held is given back. The interpreter's exit calls it before
// finalising; GIL held, and released meanwhile, since the holders may need it.
void wait_for_gil_free_work();

}  // namespace vantorel
