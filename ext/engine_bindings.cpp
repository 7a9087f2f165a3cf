// Request and Engine as Python classes.
#include "bindings.h"
#include "digest_bytes.h"
#include "orphaned_engines.h"
#include "python_engine.h"
#include "request_buffer.h"
#include "stub_docstrings.h"

#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vantorel {
namespace {

// (tokens, cycle ends, outcome): what arrived since the previous take. The
// outcome is None until the request ended, then once a State or a
// RequestError, then None again.
py::tuple take_to_python(request_handle& handle) {
    taken_results taken = handle.take();
    py::object end = py::none();
    if (taken.end) {
        if (*taken.end)
            end = py::cast(std::move(**taken.end));
        else
            end = py::cast(taken.end->error());
    }
    return py::make_tuple(py::cast(taken.tokens), py::cast(std::move(taken.cycles)), std::move(end));
}

}  // namespace

void bind_engine(py::module_& m) {
    py::class_<request_handle>(m, "Request", docs::Request)
        .def("take", &take_to_python, docs::Request_take)
        .def("cancel", &request_handle::cancel, docs::Request_cancel);

    // A store that holds its engine makes a cycle through the engine's
    // store object, which only the engine can show the collector.
    py::class_<python_engine>(m, "Engine", docs::Engine, py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* const type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (!py::detail::is_holder_constructed(self)) return 0;
            return py::cast<const python_engine&>(py::handle(self)).traverse(visit, arg);
        };
        type->tp_clear = [](PyObject* self) {
            if (py::detail::is_holder_constructed(self)) py::cast<python_engine&>(py::handle(self)).clear();
            return 0;
        };
    }))
        .def(py::init(&make_engine), py::arg("store"), py::arg("model"), py::arg("weights"), py::kw_only(),
             py::arg("model_name"), py::arg("page_size"), py::arg("kv_dtype"), py::arg("kv_cache_gib") = 4.0,
             py::arg("store_gib"), py::arg("device"), py::arg("stop_ids"), py::arg("prefill_tokens_per_step"),
             docs::Engine_init)
        .def(
            "submit",
            [](python_engine& e, const state& initial_state, std::vector<std::int64_t> tokens,
               const sampling_params& sampling, std::optional<std::uint64_t> max_tokens,
               const eviction_policy& eviction, std::uint64_t request_id) {
                return e.submit(initial_state, std::move(tokens), sampling, max_tokens, eviction, request_id);
            },
            py::arg("initial_state"), py::arg("tokens"), py::kw_only(),
            py::arg_v("sampling", sampling_params{}, "SamplingParams()"),
            py::arg("max_tokens") = std::optional<std::uint64_t>{},
            py::arg_v("eviction", eviction_policy{}, "EvictionPolicy()"), py::arg("request_id") = std::uint64_t{0},
            docs::Engine_submit)
        .def(
            "page_digests",
            [](const python_engine& e, const std::vector<std::int64_t>& tokens) {
                return to_bytes_list(e.page_digests(tokens));
            },
            py::arg("tokens"), docs::Engine_page_digests)
        .def(
            "page_keys", [](const python_engine& e, const state& s) { return to_bytes_list(e.page_keys(s)); },
            py::arg("state"), docs::Engine_page_keys)
        .def("fileno", &python_engine::fileno, docs::Engine_fileno)
        .def("clear_wake", &python_engine::clear_wake, docs::Engine_clear_wake)
        .def("exception", &python_engine::exception, docs::Engine_exception);

    // Engines dropped on their own threads are destroyed by threads that
    // must be done before the interpreter goes.
    py::module_::import("atexit").attr("register")(py::cpp_function(&wait_for_orphaned_engines));
}

}  // namespace vantorel
