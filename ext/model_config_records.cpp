// The model configurations as Python classes, each wrapping its record by
// value. The rotary parameters check their own values, as a table built from
// bad ones would poison a process-wide cache; the models check the rest.
#include "bindings.h"
#include "config_checks.h"
#include "model_configs.h"
#include "record_values.h"
#include "stub_docstrings.h"

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vantorel {
namespace {

// Serves both as __init__ and as the maker handed to bind_value. The braced list below evaluates
// its elements left to right, so the gets run in signature order and the first argument that fails
// is the one reported: with n_layers and n_heads both wrong, n_layers is named.
model_config make_model_config(loose<std::string> architecture, loose<std::int64_t> n_layers,
                               loose<std::int64_t> n_heads, loose<std::int64_t> n_kv_heads,
                               loose<std::int64_t> head_dim, loose<std::int64_t> hidden,
                               loose<std::int64_t> intermediate, loose<std::int64_t> vocab_size,
                               loose<rope_parameters> rope, loose<double> rms_eps,
                               loose<std::vector<std::int64_t>> relevance_layers) {
    return model_config{architecture.get("architecture"), n_layers.get("n_layers"),
                        n_heads.get("n_heads"),           n_kv_heads.get("n_kv_heads"),
                        head_dim.get("head_dim"),         hidden.get("hidden"),
                        intermediate.get("intermediate"), vocab_size.get("vocab_size"),
                        rope.get("rope"),                 rms_eps.get("rms_eps"),
                        relevance_layers.get("relevance_layers")};
}

// The tuple follows the order of the names array and of make_model_config's parameters passed with
// it to bind_value, so fields, names and maker line up position by position.
py::tuple model_config_fields(const model_config& c) {
    return py::make_tuple(c.architecture, c.n_layers, c.n_heads, c.n_kv_heads, c.head_dim, c.hidden, c.intermediate,
                          c.vocab_size, c.rope, c.rms_eps, c.relevance_layers);
}

// As in make_model_config, the braced list reads the four values in signature order; the record is
// checked only after all four were read, so a wrong type is reported before any bad value.
llama3_rope_scaling make_llama3(loose<double> factor, loose<double> low_freq_factor, loose<double> high_freq_factor,
                                loose<double> original_max_position_embeddings) {
    const llama3_rope_scaling s{factor.get("factor"), low_freq_factor.get("low_freq_factor"),
                                high_freq_factor.get("high_freq_factor"),
                                original_max_position_embeddings.get("original_max_position_embeddings")};
    // The prefix names the class in whatever the check reports.
    check_llama3_rope_scaling(s, "Llama3RopeScaling: ");
    return s;
}

// theta is required; the other two take defaults from a default-built record, and a llama3_scaling
// of None leaves the optional empty.
rope_parameters make_rope(loose<double> theta, loose<double> partial_rotary_factor,
                          loose<std::optional<llama3_rope_scaling>> llama3_scaling) {
    const rope_parameters r{theta.get("theta"), partial_rotary_factor.get("partial_rotary_factor"),
                            llama3_scaling.get("llama3_scaling")};
    // Checked before the record is returned, so neither __init__ nor the maker given to bind_value
    // returns unchecked values.
    check_rope_parameters(r, "RopeParameters: ");
    return r;
}

// Builds a list of the right length first and fills it by index; each enum value goes back through
// layer_type_name, so an empty layer_types gives an empty list and every name is one layer_type
// accepts.
py::list layer_type_names(const gemma4_model_config& c) {
    py::list names(c.layer_types.size());
    for (std::size_t i = 0; i < c.layer_types.size(); ++i)
        names[i] = py::str(std::string(layer_type_name(c.layer_types[i])));
    return names;
}

// Unlike the other makers, the fields are assigned one by one to a default-built record, each get
// in signature order except layer_types, which is read first: given a wrong vocab_size and an
// unknown layer name, the layer name is the error raised.
gemma4_model_config make_gemma4(loose<std::int64_t> vocab_size, loose<std::int64_t> hidden_size,
                                loose<std::int64_t> n_heads, loose<std::int64_t> n_kv_heads,
                                loose<std::int64_t> head_dim, loose<std::int64_t> global_n_kv_heads,
                                loose<std::int64_t> global_head_dim, loose<bool> attention_k_eq_v,
                                loose<std::vector<std::string>> layer_types, loose<std::int64_t> sliding_window,
                                loose<rope_parameters> sliding_rope, loose<rope_parameters> full_rope,
                                loose<double> rms_norm_eps, loose<std::optional<double>> final_logit_softcapping,
                                loose<std::int64_t> num_kv_shared_layers,
                                loose<std::int64_t> hidden_size_per_layer_input, loose<bool> enable_moe_block,
                                loose<std::int64_t> top_k_experts, loose<std::vector<std::int64_t>> relevance_layers) {
    // The names first: the first unknown one fails before anything is built.
    std::vector<gemma4_layer_type> types;
    // layer_type throws std::invalid_argument for the first unknown name, and the names after it
    // are not looked at.
    for (const std::string& name : layer_types.get("layer_types")) types.push_back(layer_type(name));
    gemma4_model_config c;
    c.vocab_size = vocab_size.get("vocab_size");
    c.hidden_size = hidden_size.get("hidden_size");
    c.n_heads = n_heads.get("n_heads");
    c.n_kv_heads = n_kv_heads.get("n_kv_heads");
    c.head_dim = head_dim.get("head_dim");
    c.global_n_kv_heads = global_n_kv_heads.get("global_n_kv_heads");
    c.global_head_dim = global_head_dim.get("global_head_dim");
    c.attention_k_eq_v = attention_k_eq_v.get("attention_k_eq_v");
    // The parsed enums are stored; Python reads them back as names through layer_type_names.
    c.layer_types = std::move(types);
    c.sliding_window = sliding_window.get("sliding_window");
    c.sliding_rope = sliding_rope.get("sliding_rope");
    c.full_rope = full_rope.get("full_rope");
    c.rms_norm_eps = rms_norm_eps.get("rms_norm_eps");
    c.final_logit_softcapping = final_logit_softcapping.get("final_logit_softcapping");
    c.num_kv_shared_layers = num_kv_shared_layers.get("num_kv_shared_layers");
    c.hidden_size_per_layer_input = hidden_size_per_layer_input.get("hidden_size_per_layer_input");
    c.enable_moe_block = enable_moe_block.get("enable_moe_block");
    c.top_k_experts = top_k_experts.get("top_k_experts");
    c.relevance_layers = relevance_layers.get("relevance_layers");
    return c;
}

// layer_types goes out as names, the form make_gemma4 takes, so the tuple can be handed back to
// the maker; the order matches the names array given to bind_value.
py::tuple gemma4_fields(const gemma4_model_config& c) {
    return py::make_tuple(c.vocab_size, c.hidden_size, c.n_heads, c.n_kv_heads, c.head_dim, c.global_n_kv_heads,
                          c.global_head_dim, c.attention_k_eq_v, layer_type_names(c), c.sliding_window,
                          c.sliding_rope, c.full_rope, c.rms_norm_eps, c.final_logit_softcapping,
                          c.num_kv_shared_layers, c.hidden_size_per_layer_input, c.enable_moe_block, c.top_k_experts,
                          c.relevance_layers);
}

}  // namespace

// Binds the four configuration classes; each gets a keyword-only constructor from its maker,
// read-only attributes, bind_value with its names, fields and maker, then shorten_signature_errors
// on __init__.
void bind_model_configs(py::module_& m) {
    // Declared first, so that every signature names the Python classes.
    py::class_<model_config> model(m, "ModelConfig", docs::ModelConfig);
    py::class_<llama3_rope_scaling> llama3(m, "Llama3RopeScaling", docs::Llama3RopeScaling);
    py::class_<rope_parameters> rope(m, "RopeParameters", docs::RopeParameters);
    py::class_<gemma4_model_config> gemma4(m, "Gemma4Config", docs::Gemma4Config);

    // Of the eleven fields only rope is bound here as an attribute; def_readonly hands Python a
    // reference into this record rather than a copy.
    model
        .def(py::init(&make_model_config), py::kw_only(), py::arg("architecture"), py::arg("n_layers"),
             py::arg("n_heads"), py::arg("n_kv_heads"), py::arg("head_dim"), py::arg("hidden"),
             py::arg("intermediate"), py::arg("vocab_size"), py::arg("rope"), py::arg("rms_eps"),
             py::arg("relevance_layers"))
        .def_readonly("rope", &model_config::rope);
    bind_value(model,
               std::array{"architecture", "n_layers", "n_heads", "n_kv_heads", "head_dim", "hidden", "intermediate",
                          "vocab_size", "rope", "rms_eps", "relevance_layers"},
               model_config_fields, make_model_config);
    shorten_signature_errors(model, "__init__");

    // All four arguments are keyword-only and required, so Llama3RopeScaling(2.0) raises
    // TypeError.
    llama3
        .def(py::init(&make_llama3), py::kw_only(), py::arg("factor"), py::arg("low_freq_factor"),
             py::arg("high_freq_factor"), py::arg("original_max_position_embeddings"))
        .def_readonly("factor", &llama3_rope_scaling::factor)
        .def_readonly("low_freq_factor", &llama3_rope_scaling::low_freq_factor)
        .def_readonly("high_freq_factor", &llama3_rope_scaling::high_freq_factor)
        .def_readonly("original_max_position_embeddings", &llama3_rope_scaling::original_max_position_embeddings);
    // The tuple order matches the names array, which in turn matches make_llama3's parameters.
    bind_value(
        llama3, std::array{"factor", "low_freq_factor", "high_freq_factor", "original_max_position_embeddings"},
        [](const llama3_rope_scaling& s) {
            return py::make_tuple(s.factor, s.low_freq_factor, s.high_freq_factor, s.original_max_position_embeddings);
        },
        make_llama3);
    shorten_signature_errors(llama3, "__init__");

    // The two optional arguments take their defaults from a default-built record, so Python's
    // defaults are whatever the record's member initialisers give.
    const rope_parameters rope_defaults{};
    rope.def(py::init(&make_rope), py::kw_only(), py::arg("theta"),
             py::arg("partial_rotary_factor") = rope_defaults.partial_rotary_factor,
             py::arg("llama3_scaling") = rope_defaults.llama3_scaling)
        .def_readonly("theta", &rope_parameters::theta)
        .def_readonly("partial_rotary_factor", &rope_parameters::partial_rotary_factor)
        .def_readonly("llama3_scaling", &rope_parameters::llama3_scaling);
    // An empty llama3_scaling goes into the tuple as None, which make_rope accepts back.
    bind_value(
        rope, std::array{"theta", "partial_rotary_factor", "llama3_scaling"},
        [](const rope_parameters& r) { return py::make_tuple(r.theta, r.partial_rotary_factor, r.llama3_scaling); },
        make_rope);
    shorten_signature_errors(rope, "__init__");

    // All nineteen arguments are keyword-only and required. sliding_rope, full_rope and
    // relevance_layers are properties whose lambdas return by value, so Python gets a copy rather
    // than a reference into the record, while layer_types is rebuilt as a list of names on each
    // read.
    gemma4
        .def(py::init(&make_gemma4), py::kw_only(), py::arg("vocab_size"), py::arg("hidden_size"), py::arg("n_heads"),
             py::arg("n_kv_heads"), py::arg("head_dim"), py::arg("global_n_kv_heads"), py::arg("global_head_dim"),
             py::arg("attention_k_eq_v"), py::arg("layer_types"), py::arg("sliding_window"), py::arg("sliding_rope"),
             py::arg("full_rope"), py::arg("rms_norm_eps"), py::arg("final_logit_softcapping"),
             py::arg("num_kv_shared_layers"), py::arg("hidden_size_per_layer_input"), py::arg("enable_moe_block"),
             py::arg("top_k_experts"), py::arg("relevance_layers"))
        .def_property_readonly("layer_types", &layer_type_names, docs::Gemma4Config_layer_types)
        .def_readonly("global_n_kv_heads", &gemma4_model_config::global_n_kv_heads)
        .def_readonly("hidden_size_per_layer_input", &gemma4_model_config::hidden_size_per_layer_input)
        .def_property_readonly(
            "sliding_rope", [](const gemma4_model_config& c) { return c.sliding_rope; }, docs::Gemma4Config_sliding_rope)
        .def_property_readonly(
            "full_rope", [](const gemma4_model_config& c) { return c.full_rope; }, docs::Gemma4Config_full_rope)
        .def_property_readonly(
            "relevance_layers", [](const gemma4_model_config& c) { return c.relevance_layers; },
            docs::Gemma4Config_relevance_layers);
    // The names array has the same nineteen entries, in the same order, as gemma4_fields and
    // make_gemma4's parameters.
    bind_value(gemma4,
               std::array{"vocab_size", "hidden_size", "n_heads", "n_kv_heads", "head_dim", "global_n_kv_heads",
                          "global_head_dim", "attention_k_eq_v", "layer_types", "sliding_window", "sliding_rope",
                          "full_rope", "rms_norm_eps", "final_logit_softcapping", "num_kv_shared_layers",
                          "hidden_size_per_layer_input", "enable_moe_block", "top_k_experts", "relevance_layers"},
               gemma4_fields, make_gemma4);
    shorten_signature_errors(gemma4, "__init__");
}

}  // namespace vantorel
