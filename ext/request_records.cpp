// The request-side records as Python classes, each wrapping its record by
// value. Beyond the types of their fields nothing is validated here: the
// engine checks a request at submit.
#include "bindings.h"
#include "cycle_end.h"
#include "digest_bytes.h"
#include "record_values.h"
#include "eviction_policy.h"
#include "request_error.h"
#include "sampling_params.h"
#include "state.h"
#include "stub_docstrings.h"

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vantorel {
namespace {

// Serves as both __init__ and the unpickling make, so a State built either way has its page_hashes
// turned into digests by the same digests_from_bytes.
state make_state(loose<std::vector<py::bytes>> page_hashes, loose<std::vector<std::int64_t>> tail) {
    return state{digests_from_bytes(page_hashes.get("page_hashes")), tail.get("tail")};
}

// Gives page_hashes back as a list of bytes, then tail. This is the order of the names at
// bind_value and of make_state's parameters, which unpickling fills positionally.
py::tuple state_fields(const state& s) { return py::make_tuple(to_bytes_list(s.page_hashes), s.tail); }

// Only unpickling calls this, since CycleEnd binds no __init__; reached converts as any State
// argument does.
cycle_end make_cycle_end(loose<state> reached, loose<std::uint64_t> token_count) {
    return cycle_end{reached.get("reached"), token_count.get("token_count")};
}

// The parameter order must match the tuple given to bind_value and its names, because a pickle's
// fields arrive here by position.
sampling_params make_sampling(loose<double> temperature, loose<double> top_p, loose<std::uint64_t> top_k,
                              loose<std::optional<std::uint64_t>> seed) {
    return sampling_params{temperature.get("temperature"), top_p.get("top_p"), top_k.get("top_k"), seed.get("seed")};
}

// Six parameters in the order of the six names and of the fields tuple below; a pickled tuple of
// any other length is refused before this is reached.
eviction_policy make_eviction(loose<std::uint64_t> n_sink, loose<std::uint64_t> n_working,
                              loose<std::uint64_t> cycle_tokens, loose<std::optional<std::uint64_t>> max_pages,
                              loose<double> evict_tau, loose<double> attention_mass_decay) {
    return eviction_policy{n_sink.get("n_sink"),       n_working.get("n_working"),
                           cycle_tokens.get("cycle_tokens"), max_pages.get("max_pages"),
                           evict_tau.get("evict_tau"), attention_mass_decay.get("attention_mass_decay")};
}

}  // namespace

void bind_request_records(py::module_& m) {
    py::class_<state> state_class(m, "State", docs::State);
    // Both arguments default to empty lists, so State() has no page hashes and an empty tail.
    state_class
        .def(py::init(&make_state), py::arg("page_hashes") = py::list(), py::arg("tail") = py::list())
        .def_property(
            "page_hashes", [](const state& s) { return to_bytes_list(s.page_hashes); },
            [](state& s, loose<std::vector<py::bytes>> page_hashes) {
                // The setter reuses the constructor's conversion, so an assignment accepts exactly
                // what __init__ accepts.
                s.page_hashes = digests_from_bytes(page_hashes.get("page_hashes"));
            },
            docs::State_page_hashes)
        .def_property(
            "tail", [](const state& s) { return s.tail; },
            [](state& s, loose<std::vector<std::int64_t>> tail) { s.tail = tail.get("tail"); }, docs::State_tail);
    // The names pair with state_fields by index: __repr__ prints names[i] with field i.
    bind_value(state_class, std::array{"page_hashes", "tail"}, state_fields, make_state);
    shorten_signature_errors(state_class, "__init__");

    // Made only by the engine; `reached` is the held state itself.
    py::class_<cycle_end> cycle(m, "CycleEnd", docs::CycleEnd);
    // Both fields are read-only and no __init__ is bound, so Python gets a CycleEnd from the
    // engine, a copy or an unpickle, and cannot change it.
    cycle.def_readonly("reached", &cycle_end::reached, docs::CycleEnd_reached)
        .def_readonly("token_count", &cycle_end::token_count, docs::CycleEnd_token_count);
    // The tuple holds the State object, so == on two CycleEnds goes through State's own __eq__,
    // repr nests State's repr, and pickling pickles the State with its own __reduce__.
    bind_value(
        cycle, std::array{"reached", "token_count"},
        [](const cycle_end& c) { return py::make_tuple(c.reached, c.token_count); }, make_cycle_end);

    // The members are those of a Python enum.Enum subclass, with an empty docstring.
    py::native_enum<request_error>(m, "RequestError", "enum.Enum", "")
        .value("MISS", request_error::MISS)
        .value("OOM", request_error::OOM)
        .value("CANCELLED", request_error::CANCELLED)
        .value("LOOP_EXITED", request_error::LOOP_EXITED)
        .finalize();

    // A default-built sampling_params supplies every keyword default, so the Python defaults
    // follow the C++ member initialisers; they are taken once, when the module binds.
    const sampling_params sampling;
    py::class_<sampling_params> sampling_class(m, "SamplingParams", docs::SamplingParams);
    // kw_only makes every field keyword-only.
    sampling_class.def(py::init(&make_sampling), py::kw_only(), py::arg("temperature") = sampling.temperature,
                       py::arg("top_p") = sampling.top_p, py::arg("top_k") = sampling.top_k,
                       py::arg("seed") = sampling.seed);
    // Each setter converts through loose as the constructor does, so a field set after
    // construction meets the same type rules.
    bind_field(sampling_class, "temperature", &sampling_params::temperature, docs::SamplingParams_temperature);
    bind_field(sampling_class, "top_p", &sampling_params::top_p, docs::SamplingParams_top_p);
    bind_field(sampling_class, "top_k", &sampling_params::top_k, docs::SamplingParams_top_k);
    bind_field(sampling_class, "seed", &sampling_params::seed, docs::SamplingParams_seed);
    // The tuple order, the four names and make_sampling's parameters must agree; pickle relies on
    // the last, repr on the names.
    bind_value(
        sampling_class, std::array{"temperature", "top_p", "top_k", "seed"},
        [](const sampling_params& p) { return py::make_tuple(p.temperature, p.top_p, p.top_k, p.seed); },
        make_sampling);
    shorten_signature_errors(sampling_class, "__init__");

    // As for SamplingParams: the defaults come from a default-built eviction_policy.
    const eviction_policy eviction;
    py::class_<eviction_policy> eviction_class(m, "EvictionPolicy", docs::EvictionPolicy);
    eviction_class.def(py::init(&make_eviction), py::kw_only(), py::arg("n_sink") = eviction.n_sink,
                       py::arg("n_working") = eviction.n_working, py::arg("cycle_tokens") = eviction.cycle_tokens,
                       py::arg("max_pages") = eviction.max_pages, py::arg("evict_tau") = eviction.evict_tau,
                       py::arg("attention_mass_decay") = eviction.attention_mass_decay);
    bind_field(eviction_class, "n_sink", &eviction_policy::n_sink, docs::EvictionPolicy_n_sink);
    bind_field(eviction_class, "n_working", &eviction_policy::n_working, docs::EvictionPolicy_n_working);
    bind_field(eviction_class, "cycle_tokens", &eviction_policy::cycle_tokens, docs::EvictionPolicy_cycle_tokens);
    bind_field(eviction_class, "max_pages", &eviction_policy::max_pages, docs::EvictionPolicy_max_pages);
    bind_field(eviction_class, "evict_tau", &eviction_policy::evict_tau, docs::EvictionPolicy_evict_tau);
    bind_field(eviction_class, "attention_mass_decay", &eviction_policy::attention_mass_decay,
               docs::EvictionPolicy_attention_mass_decay);
    // bind_value's N is 6 here, the length a pickled EvictionPolicy must have.
    bind_value(
        eviction_class,
        std::array{"n_sink", "n_working", "cycle_tokens", "max_pages", "evict_tau", "attention_mass_decay"},
        [](const eviction_policy& e) {
            return py::make_tuple(e.n_sink, e.n_working, e.cycle_tokens, e.max_pages, e.evict_tau,
                                  e.attention_mass_decay);
        },
        make_eviction);
    shorten_signature_errors(eviction_class, "__init__");
}

}  // namespace vantorel
