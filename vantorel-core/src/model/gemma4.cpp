// Gemma4Model's construction: the configuration checks, the layer plan that
// maps every model layer onto a KV layer, the weights and the relevance set.
#include "model/gemma4.h"

#include "format.h"

#include <ATen/ops/ones.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace vantorel {
namespace {

constexpr std::string_view prefix = "model.language_model.";

at::Tensor need(const c10::Dict<std::string, at::Tensor>& weights, std::string_view name) {
    std::string full{prefix};
    full += name;
    const auto found = weights.find(full);
    if (found == weights.end()) throw std::invalid_argument(format("Gemma4Model: missing weight {:?}", full));
    return found->value();
}

// The engine accepts every token id below vocab_size: a table with fewer rows
// would be read past its end on the device.
void check_rows(const at::Tensor& table, std::string_view name, std::int64_t vocab_size) {
    if (table.dim() != 2 || table.size(0) < vocab_size)
        throw std::invalid_argument(
            vantorel::format("Gemma4Model: vocab_size {} needs an embedding of as many rows, but {:?} is [{}]",
                             vocab_size, std::string{prefix} + std::string{name}, fmt::join(table.sizes(), ", ")));
}

kv_layer kv_layer_for(const gemma4_config& c, gemma4_layer_type type) {
    if (type == gemma4_layer_type::full_attention)
        return {.n_kv_heads = c.global_n_kv_heads, .head_dim = c.global_head_dim, .n_q_heads = c.n_heads,
                .k_eq_v = c.attention_k_eq_v, .sliding_window = std::nullopt};
    return {.n_kv_heads = c.n_kv_heads, .head_dim = c.head_dim, .n_q_heads = c.n_heads, .k_eq_v = false,
            .sliding_window = c.sliding_window};
}

}  // namespace

Gemma4Model::Gemma4Model(gemma4_config config_, const c10::Dict<std::string, at::Tensor>& weights)
    : config(std::move(config_)), n_layers(static_cast<std::int64_t>(config.layer_types.size())) {
    const auto& types = config.layer_types;
    embed_tokens = need(weights, "embed_tokens.weight");
    final_norm = need(weights, "norm.weight");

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
        embed_tokens_per_layer = need(weights, "embed_tokens_per_layer.weight");
        per_layer_model_projection = need(weights, "per_layer_model_projection.weight");
        per_layer_projection_norm = need(weights, "per_layer_projection_norm.weight");
    }

    layers.reserve(types.size());
    for (std::int64_t i = 0; i < n_layers; ++i) {
        const std::string layer_prefix = format("layers.{}.", i);
        const auto layer_need = [&](std::string_view suffix) {
            return need(weights, layer_prefix + std::string{suffix});
        };
        gemma4_layer_weights w;
        w.input_layernorm = layer_need("input_layernorm.weight");
        w.post_attention_layernorm = layer_need("post_attention_layernorm.weight");
        w.pre_feedforward_layernorm = layer_need("pre_feedforward_layernorm.weight");
        w.post_feedforward_layernorm = layer_need("post_feedforward_layernorm.weight");
        w.q_proj = layer_need("self_attn.q_proj.weight");
        w.q_norm = layer_need("self_attn.q_norm.weight");
        w.o_proj = layer_need("self_attn.o_proj.weight");
        w.gate_proj = layer_need("mlp.gate_proj.weight");
        w.up_proj = layer_need("mlp.up_proj.weight");
        w.down_proj = layer_need("mlp.down_proj.weight");
        w.layer_scalar = layer_need("layer_scalar");
        if (i < keeping) {
            w.k_proj = layer_need("self_attn.k_proj.weight");
            w.k_norm = layer_need("self_attn.k_norm.weight");
            if (!kv_layer_list[kv_index[i]].k_eq_v) w.v_proj = layer_need("self_attn.v_proj.weight");
        }
        if (per_layer_inputs) {
            w.per_layer_input_gate = layer_need("per_layer_input_gate.weight");
            w.per_layer_projection = layer_need("per_layer_projection.weight");
            w.post_per_layer_input_norm = layer_need("post_per_layer_input_norm.weight");
        }
        if (config.enable_moe_block) {
            w.router_proj = layer_need("router.proj.weight");
            // Top-k over fewer experts than k has no answer; say so now, not
            // in the first forward pass.
            const std::int64_t experts = w.router_proj.dim() > 0 ? w.router_proj.size(0) : 0;
            if (config.top_k_experts < 1 || config.top_k_experts > experts)
                throw std::invalid_argument(
                    format("Gemma4Model: top_k_experts {} must lie in [1, {}], the experts of layer {}",
                           config.top_k_experts, experts, i));
            w.router_scale = layer_need("router.scale");
            w.router_per_expert_scale = layer_need("router.per_expert_scale");
            w.experts_gate_up_proj = layer_need("experts.gate_up_proj");
            w.experts_down_proj = layer_need("experts.down_proj");
            w.pre_feedforward_layernorm_2 = layer_need("pre_feedforward_layernorm_2.weight");
            w.post_feedforward_layernorm_1 = layer_need("post_feedforward_layernorm_1.weight");
            w.post_feedforward_layernorm_2 = layer_need("post_feedforward_layernorm_2.weight");
        }
        layers.push_back(std::move(w));
    }

    check_rows(embed_tokens, "embed_tokens.weight", config.vocab_size);
    if (per_layer_inputs) check_rows(embed_tokens_per_layer, "embed_tokens_per_layer.weight", config.vocab_size);

    const auto ones = [&](std::int64_t size) { return at::ones({size}, embed_tokens.options()); };
    unit_head_dim = ones(config.head_dim);
    unit_global_head_dim = ones(config.global_head_dim);
    unit_hidden = ones(config.hidden_size);

    for (std::int64_t j = 3 * n_layers / 4; j < n_layers; ++j)
        if (types[j] == gemma4_layer_type::full_attention) relevance.insert(j);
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
