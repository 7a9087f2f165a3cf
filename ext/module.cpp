// The vantorel_core Python module. pybind11's module definition refuses an
// interpreter other than the one it was compiled for and turns an error
// during registration into ImportError.
#include "bindings.h"
#include "stub_docstrings.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

#if defined(VANTOREL_BACKEND_CUDA)
constexpr const char* backend = "cuda";
#else
constexpr const char* backend = "host";
#endif

}  // namespace

PYBIND11_MODULE(vantorel_core, m) {
    // The tensor casters live in torch's Python bindings: load them first.
    py::module_::import("torch");
    m.doc() = vantorel::docs::module_;
    // "cuda", or "host": CPU tensors stand in for the device and the kernels
    // run in the emulator.
    m.attr("backend") = backend;
    vantorel::bind_request_records(m);
    vantorel::bind_model_configs(m);
    vantorel::bind_engine(m);
}
