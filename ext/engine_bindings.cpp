// Request and Engine as Python classes.
#include "arguments.h"
#include "bindings.h"
#include "digest_bytes.h"
#include "gil_free_leave.h"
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
    // handle.take() is the only source of all three parts, and the tuple below keeps them in the
    // order tokens, cycle ends, outcome.
    taken_results taken = handle.take();
    py::object end = py::none();
    // An empty taken.end leaves the outcome None; a present one tests true when it carries the
    // final State, which is moved into a Python object, and false when it carries the error, which
    // is cast through error().
    if (taken.end) {
        if (*taken.end)
            end = py::cast(std::move(**taken.end));
        else
            end = py::cast(taken.end->error());
    }
    return py::make_tuple(py::cast(taken.tokens), py::cast(std::move(taken.cycles)), std::move(end));
}

}  // namespace

// Registers Request, then Engine as a type the cyclic collector tracks, then has interpreter exit
// run wait_for_gil_free_work.
void bind_engine(py::module_& m) {
    // No constructor is bound, so calling Request() from Python raises TypeError.
    py::class_<request_handle>(m, "Request", docs::Request)
        .def("take", &take_to_python, docs::Request_take)
        .def("cancel", &request_handle::cancel, docs::Request_cancel);

    // A store that holds its engine makes a cycle through the engine's
    // store object, which only the engine can show the collector.
    py::class_<python_engine> engine_class(
        m, "Engine", docs::Engine, py::custom_type_setup([](PyHeapTypeObject* heap_type) {
            // The flag makes the collector track Engine objects; the tp_traverse and tp_clear set
            // below are what it calls on them.
            PyTypeObject* const type = &heap_type->ht_type;
            type->tp_flags |= Py_TPFLAGS_HAVE_GC;
            type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
                // An instance of a heap type holds a reference to its type, so the type is visited
                // even when no engine has been built yet.
                Py_VISIT(Py_TYPE(self));
                // Before __init__ has built the engine, as after Engine.__new__(Engine) or a
                // failed init, there is no python_engine to cast, so nothing more is reported.
                if (!py::detail::is_holder_constructed(self)) return 0;
                return py::cast<const python_engine&>(py::handle(self)).traverse(visit, arg);
            };
            // Clearing is handed to python_engine::clear only when an engine exists; with none
            // built there is nothing to drop and 0 is returned.
            type->tp_clear = [](PyObject* self) {
                if (py::detail::is_holder_constructed(self)) py::cast<python_engine&>(py::handle(self)).clear();
                return 0;
            };
        }));
    // store passes through as a plain Python object and is moved into make_engine; every other
    // argument arrives loose and is read by get under its Python name.
    engine_class
        .def(py::init([](py::object store, loose<model_configuration> model, loose<weights_by_name> weights,
                         loose<std::string> model_name, loose<std::uint64_t> page_size,
                         loose<c10::ScalarType> kv_dtype, loose<double> kv_cache_gib, loose<double> store_gib,
                         loose<c10::Device> device, loose<std::vector<std::int64_t>> stop_ids,
                         loose<std::uint64_t> prefill_tokens_per_step) {
                 // In the order of the signature, so the first wrong argument is the one named.
                 const model_configuration config = model.get("model");
                 const weights_by_name tensors = weights.get("weights");
                 std::string name = model_name.get("model_name");
                 const std::uint64_t page = page_size.get("page_size");
                 const c10::ScalarType dtype = kv_dtype.get("kv_dtype");
                 const double kv_gib = kv_cache_gib.get("kv_cache_gib");
                 const double store_size = store_gib.get("store_gib");
                 const c10::Device on = device.get("device");
                 std::vector<std::int64_t> stops = stop_ids.get("stop_ids");
                 const std::uint64_t prefill = prefill_tokens_per_step.get("prefill_tokens_per_step");
                 return make_engine(std::move(store), config, tensors, std::move(name), page, dtype, kv_gib,
                                    store_size, on, std::move(stops), prefill);
             }),
             py::arg("store"), py::arg("model"), py::arg("weights"), py::kw_only(), py::arg("model_name"),
             py::arg("page_size"), py::arg("kv_dtype"), py::arg("kv_cache_gib") = 4.0, py::arg("store_gib"),
             py::arg("device"), py::arg("stop_ids"), py::arg("prefill_tokens_per_step"), docs::Engine_init)
        .def(
            "submit",
            [](python_engine& e, loose<state> initial_state, loose<std::vector<std::int64_t>> tokens,
               loose<sampling_params> sampling, loose<std::optional<std::uint64_t>> max_tokens,
               loose<eviction_policy> eviction, loose<std::uint64_t> request_id) {
                // Read in signature order, as in __init__, so the first wrong argument is the one
                // reported. sampling and eviction default to default-built records, shown in the
                // signature as SamplingParams() and EvictionPolicy(), and request_id defaults to
                // 0.
                const state& from = initial_state.get("initial_state");
                std::vector<std::int64_t> forwarded = tokens.get("tokens");
                const sampling_params& drawn = sampling.get("sampling");
                // max_tokens of None, its default, arrives here as an empty optional.
                const std::optional<std::uint64_t> limit = max_tokens.get("max_tokens");
                const eviction_policy& evicted = eviction.get("eviction");
                const std::uint64_t id = request_id.get("request_id");
                return e.submit(from, std::move(forwarded), drawn, limit, evicted, id);
            },
            py::arg("initial_state"), py::arg("tokens"), py::kw_only(),
            py::arg_v("sampling", sampling_params{}, "SamplingParams()"), py::arg("max_tokens") = py::none(),
            py::arg_v("eviction", eviction_policy{}, "EvictionPolicy()"), py::arg("request_id") = 0,
            docs::Engine_submit)
        .def(
            "page_digests",
            [](const python_engine& e, loose<std::vector<std::int64_t>> tokens) {
                // to_bytes_list turns each digest into a bytes object of digest_size bytes,
                // keeping the order page_digests gives.
                return to_bytes_list(e.page_digests(tokens.get("tokens")));
            },
            py::arg("tokens"), docs::Engine_page_digests)
        .def(
            "page_keys",
            [](const python_engine& e, loose<state> s) { return to_bytes_list(e.page_keys(s.get("state"))); },
            py::arg("state"), docs::Engine_page_keys)
        .def("fileno", &python_engine::fileno, docs::Engine_fileno)
        .def("clear_wake", &python_engine::clear_wake, docs::Engine_clear_wake)
        .def("exception", &python_engine::exception, docs::Engine_exception);

    // Applied to __init__ and to each method that takes loose arguments; take, cancel, fileno,
    // clear_wake and exception take none and are left as bound.
    shorten_signature_errors(engine_class, "__init__");
    for (const char* method : {"submit", "page_digests", "page_keys"}) shorten_signature_errors(engine_class, method);

    // Whatever runs without the GIL must be done before the interpreter
    // finalises, or taking it back would end its thread.
    py::module_::import("atexit").attr("register")(py::cpp_function(&wait_for_gil_free_work));
}

}  // namespace vantorel
