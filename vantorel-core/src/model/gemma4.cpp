// Gemma4Model's construction: the configuration checks, the layer plan that
// maps every model layer onto a KV layer, the weights and the relevance set.
#include "model/gemma4.h"

#include "config_checks.h"
#include "format.h"
#include "model/weights.h"

#include <ATen/ops/ones.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vantorel {
namespace {

constexpr std::string_view prefix = "model.language_model.";
constexpr std::string_view head_name = "lm_head.weight";
// The other parts of a multimodal checkpoint, which a text model never reads.
bool other_part(std::string_view name) {
    return std::ranges::any_of(std::array{"model.vision_tower.", "model.audio_tower.", "model.embed_vision.",
                                          "model.embed_audio."},
                               [&](std::string_view part) { return name.starts_with(part); });
}

const weight_naming naming{.prefix = prefix, .family = "Gemma 4", .quoted = [](const std::string& name) {
                               return format("{:?}", name);
                           }};

// The weight under prefix + name, noted in `used`.
at::Tensor need(const c10::Dict<std::string, at::Tensor>& weights, std::string_view name,
                std::set<std::string>& used) {
    std::string full{prefix};
    full += name;
    at::Tensor found = need_weight(weights, "Gemma4Model", naming, full);
    used.insert(std::move(full));
    return found;
}

using L = gemma4_layer_weights;

// When a layer has a weight.
enum class present : std::uint8_t { always, keeping_kv, keeping_values, per_layer_input, moe };
// The sizes a layer's weights are made of: q_width is n_heads * hd and
// kv_width nkv * hd for the layer's kind; I (dense feed-forward width), E
// (experts) and J (an expert's width) are fixed by the first weight that has
// them; none ends a shorter shape.
enum class dim : std::uint8_t { none, hidden, q_width, head, kv_width, per_layer, I, E, J, twice_J };

struct layer_weight {
    const char* suffix;  // after "layers.<i>."
    at::Tensor L::*field;
    present when;
    std::array<dim, 3> shape;
    bool broadcast = false;  // any shape that broadcasts against [rows, shape]
};

// In lookup order.
constexpr layer_weight kLayerWeights[] = {
    {"input_layernorm.weight", &L::input_layernorm, present::always, {dim::hidden}},
    {"post_attention_layernorm.weight", &L::post_attention_layernorm, present::always, {dim::hidden}},
    {"pre_feedforward_layernorm.weight", &L::pre_feedforward_layernorm, present::always, {dim::hidden}},
    {"post_feedforward_layernorm.weight", &L::post_feedforward_layernorm, present::always, {dim::hidden}},
    {"self_attn.q_proj.weight", &L::q_proj, present::always, {dim::q_width, dim::hidden}},
    {"self_attn.q_norm.weight", &L::q_norm, present::always, {dim::head}},
    {"self_attn.o_proj.weight", &L::o_proj, present::always, {dim::hidden, dim::q_width}},
    {"mlp.gate_proj.weight", &L::gate_proj, present::always, {dim::I, dim::hidden}},
    {"mlp.up_proj.weight", &L::up_proj, present::always, {dim::I, dim::hidden}},
    {"mlp.down_proj.weight", &L::down_proj, present::always, {dim::hidden, dim::I}},
    {"layer_scalar", &L::layer_scalar, present::always, {dim::hidden}, true},
    {"self_attn.k_proj.weight", &L::k_proj, present::keeping_kv, {dim::kv_width, dim::hidden}},
    {"self_attn.k_norm.weight", &L::k_norm, present::keeping_kv, {dim::head}},
    {"self_attn.v_proj.weight", &L::v_proj, present::keeping_values, {dim::kv_width, dim::hidden}},
    {"per_layer_input_gate.weight", &L::per_layer_input_gate, present::per_layer_input, {dim::per_layer, dim::hidden}},
    {"per_layer_projection.weight", &L::per_layer_projection, present::per_layer_input, {dim::hidden, dim::per_layer}},
    {"post_per_layer_input_norm.weight", &L::post_per_layer_input_norm, present::per_layer_input, {dim::hidden}},
    {"router.proj.weight", &L::router_proj, present::moe, {dim::E, dim::hidden}},
    {"router.scale", &L::router_scale, present::moe, {dim::hidden}},
    {"router.per_expert_scale", &L::router_per_expert_scale, present::moe, {dim::E}},
    {"experts.gate_up_proj", &L::experts_gate_up_proj, present::moe, {dim::E, dim::twice_J, dim::hidden}},
    {"experts.down_proj", &L::experts_down_proj, present::moe, {dim::E, dim::hidden, dim::J}},
    {"pre_feedforward_layernorm_2.weight", &L::pre_feedforward_layernorm_2, present::moe, {dim::hidden}},
    {"post_feedforward_layernorm_1.weight", &L::post_feedforward_layernorm_1, present::moe, {dim::hidden}},
    {"post_feedforward_layernorm_2.weight", &L::post_feedforward_layernorm_2, present::moe, {dim::hidden}},
};

// Whether a layer has a weight: `owned` is the KV layer's, and it is the
// layer's own when the layer keeps KV.
bool has(present when, const gemma4_config& c, bool keeps_kv, const kv_layer& owned) {
    switch (when) {
        case present::always: return true;
        case present::keeping_kv: return keeps_kv;
        case present::keeping_values: return keeps_kv && !owned.k_eq_v;
        case present::per_layer_input: return c.hidden_size_per_layer_input > 0;
        case present::moe: return c.enable_moe_block;
    }
    return false;
}

// The full name, as the messages show it.
std::string shown(std::string_view name) { return format("{:?}", std::string{prefix} + std::string{name}); }

// The configuration field, with its value, that leaves a weight of the
// family out of this model; nothing for a name that no Gemma 4 model has.
std::optional<std::string> left_out_by(std::string_view name, const gemma4_config& c, std::int64_t n_layers) {
    const std::string per_layer_off = format("hidden_size_per_layer_input {}", c.hidden_size_per_layer_input);
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    for (const std::string_view model_wide :
         {"embed_tokens_per_layer.weight", "per_layer_model_projection.weight", "per_layer_projection_norm.weight"})
        if (name == model_wide) return per_layer_off;
    if (!name.starts_with("layers.")) return std::nullopt;
    name.remove_prefix(std::string_view("layers.").size());
    const std::size_t dot = name.find('.');
    std::int64_t layer = 0;
    const std::string_view digits = name.substr(0, dot);
    if (dot == std::string_view::npos || digits.empty() || digits.size() > 9 ||
        !std::ranges::all_of(digits, [](char d) { return d >= '0' && d <= '9'; }))
        return std::nullopt;
    for (const char d : digits) layer = 10 * layer + (d - '0');
    // Only the names the model would look up: "layers.01." is none of them.
    if (layer >= n_layers || format("{}", layer) != digits) return std::nullopt;
    const std::string_view suffix = name.substr(dot + 1);
    const auto row = std::ranges::find_if(kLayerWeights, [&](const layer_weight& r) { return suffix == r.suffix; });
    if (row == std::end(kLayerWeights)) return std::nullopt;
    const bool shared = layer >= n_layers - c.num_kv_shared_layers;
    switch (row->when) {
        case present::always: break;
        case present::keeping_kv: return format("num_kv_shared_layers {}", c.num_kv_shared_layers);
        case present::keeping_values:
            return shared ? format("num_kv_shared_layers {}", c.num_kv_shared_layers)
                          : std::string("attention_k_eq_v True");
        case present::per_layer_input: return per_layer_off;
        case present::moe: return std::string("enable_moe_block False");
    }
    return std::nullopt;
}

// Refuses every weight the model does not read, outside the skipped parts:
// the first few of those that no Gemma 4 model has, or else of those that
// one field of the configuration leaves out.
void refuse_unused(const c10::Dict<std::string, at::Tensor>& weights, const std::set<std::string>& used,
                   const gemma4_config& c, std::int64_t n_layers) {
    const std::vector<std::string> unused = unused_weights(weights, used, other_part);
    if (unused.empty()) return;
    std::map<std::string, std::vector<std::string>> by_field;  // "": the family has no such weight
    for (const std::string& name : unused) by_field[left_out_by(name, c, n_layers).value_or("")].push_back(name);
    const auto& [field, names] = *by_field.begin();
    if (field.empty())
        throw std::invalid_argument(
            format("Gemma4Model: Gemma 4 models have no {}", weight_list(names, naming.quoted)));
    throw std::invalid_argument(
        format("Gemma4Model: with {}, the model has no {}", field, weight_list(names, naming.quoted)));
}

kv_layer kv_layer_for(const gemma4_config& c, gemma4_layer_type type) {
    if (type == gemma4_layer_type::full_attention)
        return {.n_kv_heads = c.global_n_kv_heads, .head_dim = c.global_head_dim, .n_q_heads = c.n_heads,
                .k_eq_v = c.attention_k_eq_v, .sliding_window = std::nullopt};
    return {.n_kv_heads = c.n_kv_heads, .head_dim = c.head_dim, .n_q_heads = c.n_heads, .k_eq_v = false,
            .sliding_window = c.sliding_window};
}

}  // namespace

Gemma4Model::Gemma4Model(gemma4_config config_, const c10::Dict<std::string, at::Tensor>& weights,
                         const weight_placement& placement)
    : config(std::move(config_)), n_layers(static_cast<std::int64_t>(config.layer_types.size())) {
    const auto& types = config.layer_types;
    std::set<std::string> used;
    embed_tokens = need(weights, "embed_tokens.weight", used);
    final_norm = need(weights, "norm.weight", used);
    // An untied head; without it the embedding is the head.
    if (const auto found = weights.find(std::string(head_name)); found != weights.end()) {
        lm_head = found->value();
        used.insert(found->key());
    }

    if (types.empty() || types.back() != gemma4_layer_type::full_attention)
        throw std::invalid_argument("Gemma4Model: the last layer must be a full-attention layer");
    if (config.num_kv_shared_layers < 0 || config.num_kv_shared_layers >= n_layers)
        throw std::invalid_argument("Gemma4Model: num_kv_shared_layers must leave a layer keeping KV");
    // The kernels would take a window below one token for no window and the
    // cache for a window of one: attention would read released pages.
    const bool any_sliding =
        std::find(types.begin(), types.end(), gemma4_layer_type::sliding_attention) != types.end();
    if (any_sliding && config.sliding_window < 1)
        throw std::invalid_argument(
            format("Gemma4Model: sliding_window must be at least 1, not {}", config.sliding_window));
    check_sizes(any_sliding);

    // The first `keeping` layers keep KV; each later one reads the last of
    // them that has its type, never another shared layer.
    const std::int64_t keeping = n_layers - config.num_kv_shared_layers;
    kv_index.reserve(types.size());
    for (std::int64_t i = 0; i < n_layers; ++i) {
        if (i < keeping) {
            kv_index.push_back(kv_layer_list.size());
            kv_layer_list.push_back(kv_layer_for(config, types[i]));
            continue;
        }
        std::int64_t owner = keeping - 1;
        while (owner >= 0 && types[owner] != types[i]) --owner;
        if (owner < 0)
            throw std::invalid_argument(format("Gemma4Model: KV-shared layer {} has no earlier layer of its type", i));
        kv_index.push_back(kv_index[owner]);
    }

    const bool per_layer_inputs = config.hidden_size_per_layer_input > 0;
    if (per_layer_inputs) {
        embed_tokens_per_layer = need(weights, "embed_tokens_per_layer.weight", used);
        per_layer_model_projection = need(weights, "per_layer_model_projection.weight", used);
        per_layer_projection_norm = need(weights, "per_layer_projection_norm.weight", used);
    }

    layers.reserve(types.size());
    for (std::int64_t i = 0; i < n_layers; ++i) {
        const std::string layer_prefix = format("layers.{}.", i);
        gemma4_layer_weights& w = layers.emplace_back();
        for (const layer_weight& row : kLayerWeights) {
            if (!has(row.when, config, i < keeping, kv_layer_list[kv_index[i]])) continue;
            w.*row.field = need(weights, layer_prefix + row.suffix, used);
            // Top-k over fewer experts than k has no answer; say so now, not
            // in the first forward pass.
            if (row.field == &L::router_proj) {
                const std::int64_t experts = w.router_proj.dim() > 0 ? w.router_proj.size(0) : 0;
                if (config.top_k_experts < 1 || config.top_k_experts > experts)
                    throw std::invalid_argument(
                        format("Gemma4Model: top_k_experts {} must lie in [1, {}], the experts of layer {}",
                               config.top_k_experts, experts, i));
            }
        }
    }
    refuse_unused(weights, used, config, n_layers);
    check_loaded_weights(placement);

    const auto ones = [&](std::int64_t size) { return at::ones({size}, embed_tokens.options()); };
    unit_head_dim = ones(config.head_dim);
    unit_global_head_dim = ones(config.global_head_dim);
    unit_hidden = ones(config.hidden_size);

    for (std::int64_t j = 3 * n_layers / 4; j < n_layers; ++j)
        if (types[j] == gemma4_layer_type::full_attention) relevance.insert(j);
}

void Gemma4Model::check_sizes(bool any_sliding) const {
    const gemma4_config& c = config;
    constexpr std::string_view where = "Gemma4Model: ";
    require_at_least(where, "vocab_size", c.vocab_size, 1);
    require_at_least(where, "hidden_size", c.hidden_size, 1);
    require_at_least(where, "n_heads", c.n_heads, 1);
    require_at_least(where, "n_kv_heads", c.n_kv_heads, 1);
    require_at_least(where, "head_dim", c.head_dim, 1);
    require_at_least(where, "global_n_kv_heads", c.global_n_kv_heads, 1);
    require_at_least(where, "global_head_dim", c.global_head_dim, 1);
    require_at_least(where, "hidden_size_per_layer_input", c.hidden_size_per_layer_input, 0);
    // Each kind of layer only where some layer has it.
    if (any_sliding) {
        require_multiple(where, "n_heads", c.n_heads, "n_kv_heads", c.n_kv_heads);
        check_rope_parameters(c.sliding_rope, where, "sliding_rope.");
    }
    require_multiple(where, "n_heads", c.n_heads, "global_n_kv_heads", c.global_n_kv_heads);
    check_rope_parameters(c.full_rope, where, "full_rope.");
    require_finite_not_negative(where, "rms_norm_eps", c.rms_norm_eps);
    if (c.final_logit_softcapping)
        require_finite_positive(where, "final_logit_softcapping", *c.final_logit_softcapping);
}

void Gemma4Model::check_loaded_weights(const weight_placement& placement) const {
    const std::int64_t hidden = config.hidden_size;
    const std::int64_t per_layer = config.hidden_size_per_layer_input;
    // The engine accepts every token id below vocab_size: both embeddings
    // have a row for each.
    const std::vector<expected_weight> model_wide{
        {shown("embed_tokens.weight"), &embed_tokens, {named('V', 1, config.vocab_size), hidden}},
        {shown("norm.weight"), &final_norm, {hidden}},
        {format("{:?}", head_name), &lm_head, {named('V'), hidden}},
        {shown("embed_tokens_per_layer.weight"), &embed_tokens_per_layer,
         {named('U', 1, config.vocab_size), n_layers * per_layer}},
        {shown("per_layer_model_projection.weight"), &per_layer_model_projection, {n_layers * per_layer, hidden}},
        {shown("per_layer_projection_norm.weight"), &per_layer_projection_norm, {per_layer}},
    };
    check_weights("Gemma4Model", model_wide, placement);

    // A layer's named sizes are its own.
    for (std::int64_t i = 0; i < n_layers; ++i) {
        const kv_layer& kv = kv_layer_list[kv_index[static_cast<std::size_t>(i)]];
        const auto size = [&](dim d) -> weight_dim {
            switch (d) {
                case dim::hidden: return hidden;
                case dim::q_width: return config.n_heads * kv.head_dim;
                case dim::head: return kv.head_dim;
                case dim::kv_width: return kv.n_kv_heads * kv.head_dim;
                case dim::per_layer: return per_layer;
                case dim::I: return named('I');
                case dim::E: return named('E');
                case dim::J: return named('J');
                case dim::twice_J: return named('J', 2);
                case dim::none: break;
            }
            return 0;
        };
        const gemma4_layer_weights& w = layers[static_cast<std::size_t>(i)];
        std::vector<expected_weight> expected;
        for (const layer_weight& row : kLayerWeights) {
            std::vector<weight_dim> shape;
            for (const dim d : row.shape)
                if (d != dim::none) shape.push_back(size(d));
            expected.push_back({.name = shown(format("layers.{}.{}", i, row.suffix)),
                                .tensor = &(w.*row.field),
                                .shape = std::move(shape),
                                .broadcast = row.broadcast});
        }
        check_weights("Gemma4Model", expected, placement);
    }
}

std::vector<kv_layer> Gemma4Model::kv_layers() const { return kv_layer_list; }

void Gemma4Model::set_relevance_layers(const std::vector<std::int64_t>& list) {
    for (const std::int64_t layer : list)
        if (layer < 0 || layer >= n_layers ||
            config.layer_types[static_cast<std::size_t>(layer)] != gemma4_layer_type::full_attention)
            throw std::invalid_argument(format("Gemma4Model: layer {} is not a full-attention layer", layer));
    relevance = std::set<std::int64_t>(list.begin(), list.end());
}

}  // namespace vantorel
