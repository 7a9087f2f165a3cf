#pragma once
// Whether this thread may still take the GIL. Once the interpreter is
// finalising, a thread other than the finalising one that takes it is ended
// on the spot (its stack unwound by force), so the engine's threads leave
// Python alone from then on. Safe to call without the GIL.
#include <Python.h>

namespace vantorel {

inline bool interpreter_running() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }

}  // namespace vantorel
