// The model configurations as Python classes, each wrapping its record by
// value. The rotary parameters check their own values, as a table built from
// bad ones would poison a process-wide cache; the models check the rest.
#include "bindings.h"
#include "config_checks.h"
#include "model_configs.h"
#include "stub_docstrings.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vantorel {

void bind_model_configs(py::module_& m) {
    // Declared first, so that every signature names the Python classes.
    py::class_<model_config> model(m, "ModelConfig", docs::ModelConfig);
    py::class_<llama3_rope_scaling> llama3(m, "Llama3RopeScaling", docs::Llama3RopeScaling);
    py::class_<rope_parameters> rope(m, "RopeParameters", docs::RopeParameters);
    py::class_<gemma4_model_config> gemma4(m, "Gemma4Config", docs::Gemma4Config);

    model
        .def(py::init([](std::string architecture, std::int64_t n_layers, std::int64_t n_heads,
                         std::int64_t n_kv_heads, std::int64_t head_dim, std::int64_t hidden,
                         std::int64_t intermediate, std::int64_t vocab_size, const rope_parameters& rope,
                         double rms_eps, std::vector<std::int64_t> relevance_layers) {
                 return model_config{std::move(architecture), n_layers, n_heads,  n_kv_heads,
                                     head_dim,                hidden,   intermediate, vocab_size,
                                     rope,                    rms_eps,  std::move(relevance_layers)};
             }),
             py::kw_only(), py::arg("architecture"), py::arg("n_layers"), py::arg("n_heads"), py::arg("n_kv_heads"),
             py::arg("head_dim"), py::arg("hidden"), py::arg("intermediate"), py::arg("vocab_size"), py::arg("rope"),
             py::arg("rms_eps"), py::arg("relevance_layers"))
        .def_readonly("rope", &model_config::rope);

    llama3
        .def(py::init([](double factor, double low_freq_factor, double high_freq_factor,
                         double original_max_position_embeddings) {
                 const llama3_rope_scaling s{factor, low_freq_factor, high_freq_factor,
                                             original_max_position_embeddings};
                 check_llama3_rope_scaling(s, "Llama3RopeScaling: ");
                 return s;
             }),
             py::kw_only(), py::arg("factor"), py::arg("low_freq_factor"), py::arg("high_freq_factor"),
             py::arg("original_max_position_embeddings"))
        .def_readonly("factor", &llama3_rope_scaling::factor)
        .def_readonly("low_freq_factor", &llama3_rope_scaling::low_freq_factor)
        .def_readonly("high_freq_factor", &llama3_rope_scaling::high_freq_factor)
        .def_readonly("original_max_position_embeddings", &llama3_rope_scaling::original_max_position_embeddings);

    const rope_parameters rope_defaults{};
    rope.def(py::init([](double theta, double partial_rotary_factor, std::optional<llama3_rope_scaling> llama3_scaling) {
                 const rope_parameters r{theta, partial_rotary_factor, llama3_scaling};
                 check_rope_parameters(r, "RopeParameters: ");
                 return r;
             }),
             py::kw_only(), py::arg("theta"), py::arg("partial_rotary_factor") = rope_defaults.partial_rotary_factor,
             py::arg("llama3_scaling") = rope_defaults.llama3_scaling)
        .def_readonly("theta", &rope_parameters::theta)
        .def_readonly("partial_rotary_factor", &rope_parameters::partial_rotary_factor)
        .def_readonly("llama3_scaling", &rope_parameters::llama3_scaling);

    gemma4
        .def(py::init([](std::int64_t vocab_size, std::int64_t hidden_size, std::int64_t n_heads,
                         std::int64_t n_kv_heads, std::int64_t head_dim, std::int64_t global_n_kv_heads,
                         std::int64_t global_head_dim, bool attention_k_eq_v,
                         const std::vector<std::string>& layer_types, std::int64_t sliding_window,
                         const rope_parameters& sliding_rope, const rope_parameters& full_rope, double rms_norm_eps,
                         std::optional<double> final_logit_softcapping, std::int64_t num_kv_shared_layers,
                         std::int64_t hidden_size_per_layer_input, bool enable_moe_block,
                         std::int64_t top_k_experts, std::vector<std::int64_t> relevance_layers) {
                 // The names first: the first unknown one fails before anything is built.
                 std::vector<gemma4_layer_type> types;
                 types.reserve(layer_types.size());
                 for (const std::string& name : layer_types) types.push_back(layer_type(name));
                 gemma4_model_config c;
                 c.vocab_size = vocab_size;
                 c.hidden_size = hidden_size;
                 c.n_heads = n_heads;
                 c.n_kv_heads = n_kv_heads;
                 c.head_dim = head_dim;
                 c.global_n_kv_heads = global_n_kv_heads;
                 c.global_head_dim = global_head_dim;
                 c.attention_k_eq_v = attention_k_eq_v;
                 c.layer_types = std::move(types);
                 c.sliding_window = sliding_window;
                 c.sliding_rope = sliding_rope;
                 c.full_rope = full_rope;
                 c.rms_norm_eps = rms_norm_eps;
                 c.final_logit_softcapping = final_logit_softcapping;
                 c.num_kv_shared_layers = num_kv_shared_layers;
                 c.hidden_size_per_layer_input = hidden_size_per_layer_input;
                 c.enable_moe_block = enable_moe_block;
                 c.top_k_experts = top_k_experts;
                 c.relevance_layers = std::move(relevance_layers);
                 return c;
             }),
             py::kw_only(), py::arg("vocab_size"), py::arg("hidden_size"), py::arg("n_heads"), py::arg("n_kv_heads"),
             py::arg("head_dim"), py::arg("global_n_kv_heads"), py::arg("global_head_dim"),
             py::arg("attention_k_eq_v"), py::arg("layer_types"), py::arg("sliding_window"), py::arg("sliding_rope"),
             py::arg("full_rope"), py::arg("rms_norm_eps"), py::arg("final_logit_softcapping"),
             py::arg("num_kv_shared_layers"), py::arg("hidden_size_per_layer_input"), py::arg("enable_moe_block"),
             py::arg("top_k_experts"), py::arg("relevance_layers"))
        .def_property_readonly("layer_types",
                               [](const gemma4_model_config& c) {
                                   py::list names(c.layer_types.size());
                                   for (std::size_t i = 0; i < c.layer_types.size(); ++i)
                                       names[i] = py::str(std::string(layer_type_name(c.layer_types[i])));
                                   return names;
                               },
                               docs::Gemma4Config_layer_types)
        .def_readonly("global_n_kv_heads", &gemma4_model_config::global_n_kv_heads)
        .def_readonly("hidden_size_per_layer_input", &gemma4_model_config::hidden_size_per_layer_input)
        .def_property_readonly(
            "sliding_rope", [](const gemma4_model_config& c) { return c.sliding_rope; }, docs::Gemma4Config_sliding_rope)
        .def_property_readonly(
            "full_rope", [](const gemma4_model_config& c) { return c.full_rope; }, docs::Gemma4Config_full_rope)
        .def_property_readonly(
            "relevance_layers", [](const gemma4_model_config& c) { return c.relevance_layers; },
            docs::Gemma4Config_relevance_layers);
}

}  // namespace vantorel
