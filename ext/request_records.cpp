// The request-side records as Python classes, each wrapping its record by
// value. Nothing is validated here: the engine checks a request at submit.
#include "bindings.h"
#include "cycle_end.h"
#include "digest_bytes.h"
#include "eviction_policy.h"
#include "request_error.h"
#include "sampling_params.h"
#include "state.h"
#include "stub_docstrings.h"

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vantorel {

void bind_request_records(py::module_& m) {
    py::class_<state>(m, "State", docs::State)
        .def(py::init([](const std::vector<py::bytes>& page_hashes, std::vector<std::int64_t> tail) {
                 return state{digests_from_bytes(page_hashes), std::move(tail)};
             }),
             py::arg("page_hashes") = std::vector<py::bytes>{}, py::arg("tail") = std::vector<std::int64_t>{})
        .def_property(
            "page_hashes", [](const state& s) { return to_bytes_list(s.page_hashes); },
            [](state& s, const std::vector<py::bytes>& page_hashes) {
                s.page_hashes = digests_from_bytes(page_hashes);
            },
            docs::State_page_hashes)
        .def_property(
            "tail", [](const state& s) { return s.tail; },
            [](state& s, std::vector<std::int64_t> tail) { s.tail = std::move(tail); }, docs::State_tail);

    // Made only by the engine; `reached` is the held state itself.
    py::class_<cycle_end>(m, "CycleEnd", docs::CycleEnd)
        .def_readonly("reached", &cycle_end::reached, docs::CycleEnd_reached)
        .def_readonly("token_count", &cycle_end::token_count, docs::CycleEnd_token_count);

    py::native_enum<request_error>(m, "RequestError", "enum.Enum", "")
        .value("MISS", request_error::MISS)
        .value("OOM", request_error::OOM)
        .value("CANCELLED", request_error::CANCELLED)
        .value("LOOP_EXITED", request_error::LOOP_EXITED)
        .finalize();

    const sampling_params sampling;
    py::class_<sampling_params>(m, "SamplingParams", docs::SamplingParams)
        .def(py::init([](double temperature, double top_p, std::uint64_t top_k, std::optional<std::uint64_t> seed) {
                 return sampling_params{temperature, top_p, top_k, seed};
             }),
             py::kw_only(), py::arg("temperature") = sampling.temperature, py::arg("top_p") = sampling.top_p,
             py::arg("top_k") = sampling.top_k, py::arg("seed") = sampling.seed)
        .def_readwrite("temperature", &sampling_params::temperature, docs::SamplingParams_temperature)
        .def_readwrite("top_p", &sampling_params::top_p, docs::SamplingParams_top_p)
        .def_readwrite("top_k", &sampling_params::top_k, docs::SamplingParams_top_k)
        .def_readwrite("seed", &sampling_params::seed, docs::SamplingParams_seed);

    const eviction_policy eviction;
    py::class_<eviction_policy>(m, "EvictionPolicy", docs::EvictionPolicy)
        .def(py::init([](std::uint64_t n_sink, std::uint64_t n_working, std::uint64_t cycle_tokens,
                         std::optional<std::uint64_t> max_pages, double evict_tau, double attention_mass_decay) {
                 return eviction_policy{n_sink, n_working, cycle_tokens, max_pages, evict_tau, attention_mass_decay};
             }),
             py::kw_only(), py::arg("n_sink") = eviction.n_sink, py::arg("n_working") = eviction.n_working,
             py::arg("cycle_tokens") = eviction.cycle_tokens, py::arg("max_pages") = eviction.max_pages,
             py::arg("evict_tau") = eviction.evict_tau, py::arg("attention_mass_decay") = eviction.attention_mass_decay)
        .def_readwrite("n_sink", &eviction_policy::n_sink, docs::EvictionPolicy_n_sink)
        .def_readwrite("n_working", &eviction_policy::n_working, docs::EvictionPolicy_n_working)
        .def_readwrite("cycle_tokens", &eviction_policy::cycle_tokens, docs::EvictionPolicy_cycle_tokens)
        .def_readwrite("max_pages", &eviction_policy::max_pages, docs::EvictionPolicy_max_pages)
        .def_readwrite("evict_tau", &eviction_policy::evict_tau, docs::EvictionPolicy_evict_tau)
        .def_readwrite("attention_mass_decay", &eviction_policy::attention_mass_decay,
                       docs::EvictionPolicy_attention_mass_decay);
}

}  // namespace vantorel
