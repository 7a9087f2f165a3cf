// The vantorel_core Python module.
#include "bindings.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(vantorel_core, m) {
    // The tensor casters live in torch's Python bindings: load them first.
    py::module_::import("torch");
    m.doc() = "Inference engine for decoder-only transformer language models.";
    vantorel::bind_request_records(m);
    vantorel::bind_model_configs(m);
}
