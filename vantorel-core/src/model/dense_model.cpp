/*
 * Builds and runs the dense decoder shared by several families. The constructor checks the
 * configuration, then fills each layer's fields through the family's table of member pointers,
 * refuses any weight it did not read, and then checks every shape against expected_weights.
 * forward passes each present group, prefill first and then decode, to paged_group_forward, which
 * calls layer once per decoder layer and head at the end. layer reads and writes KV pool i, and
 * whether layer i is in relevance_ decides the relevance flag it passes to the attention.
 */
#include "model/dense_model.h"

#include "config_checks.h"
#include "format.h"
#include "kernels/rmsnorm.h"
#include "model/paged_glue.h"

#include <ATen/ATen.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vantorel {

std::set<std::int64_t> default_relevance_layers(std::int64_t n_layers) {
    std::set<std::int64_t> layers;
    // Integer division picks the last ceil(n_layers / 4) layers: with 10 layers the loop starts at
    // 30 / 4 = 7, giving {7, 8, 9}; with 1 layer it starts at 0; with 0 layers the set is empty.
    for (std::int64_t i = 3 * n_layers / 4; i < n_layers; ++i) layers.insert(i);
    return layers;
}

DenseModel::DenseModel(const char* name, std::span<const layer_weight> layer_weights, std::int64_t n_layers,
                       std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim, std::int64_t hidden,
                       std::int64_t intermediate, std::int64_t vocab_size, rope_parameters rope, double rms_eps,
                       weight_map weights, const weight_placement& placement)
    : name_(name),
      n_layers_(n_layers),
      n_heads_(n_heads),
      n_kv_heads_(n_kv_heads),
      head_dim_(head_dim),
      hidden_(hidden),
      intermediate_(intermediate),
      vocab_size_(vocab_size),
      rope_(rope),
      rms_eps_(rms_eps),
      scale_(1.0 / std::sqrt(static_cast<double>(head_dim))) {
    // Prefixes every configuration message with the model's name, such as "LlamaModel: ".
    const std::string where = std::string(name) + ": ";
    // Zero layers is allowed and leaves layers_ empty, so forward goes straight from the embedding
    // to the head.
    require_at_least(where, "n_layers", n_layers, 0);
    require_at_least(where, "n_heads", n_heads, 1);
    require_at_least(where, "n_kv_heads", n_kv_heads, 1);
    require_at_least(where, "head_dim", head_dim, 1);
    require_at_least(where, "hidden", hidden, 1);
    require_at_least(where, "intermediate", intermediate, 1);
    require_at_least(where, "vocab_size", vocab_size, 1);
    // Query heads must split evenly among the KV heads for grouped-query attention.
    require_multiple(where, "n_heads", n_heads, "n_kv_heads", n_kv_heads);
    check_rope_parameters(rope, where, "rope.");
    require_finite_not_negative(where, "rms_eps", rms_eps);

    const std::string_view model(name);
    // The family drops the trailing "Model" from the name, so "LlamaModel" gives "Llama" in
    // messages.
    const weight_naming naming{.prefix = "model.",
                               .family = model.substr(0, model.size() - std::string_view("Model").size()),
                               .quoted = [](const std::string& n) { return "'" + n + "'"; }};
    std::set<std::string> used;
    // Every name goes into `used` before the lookup, so unused_weights later sees exactly what was
    // read.
    auto need = [&](const std::string& weight) {
        used.insert(weight);
        return need_weight(weights, model, naming, weight);
    };
    embed_tokens_ = need("model.embed_tokens.weight");
    norm_ = need("model.norm.weight");
    // The head is looked up only if present; when it is absent, head falls back to the embedding
    // matrix.
    if (const auto found = weights.find("lm_head.weight"); found != weights.end()) lm_head_ = need(found->key());
    layers_.reserve(static_cast<std::size_t>(n_layers));
    for (std::int64_t i = 0; i < n_layers; ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".";
        dense_layer_weights& w = layers_.emplace_back();
        // Table order is lookup order, so the first missing weight reported follows the family's
        // table.
        for (const layer_weight& weight : layer_weights) w.*weight.field = need(prefix + weight.name);
    }
    // A weight the layers would not read (a bias, another family's norm, a
    // misspelt head) is a mistake that would only show as wrong tokens.
    if (const std::vector<std::string> unused = unused_weights(weights, used, is_rotary_buffer); !unused.empty())
        throw std::invalid_argument(
            format("{}: {} models have no {}", model, naming.family, weight_list(unused, naming.quoted)));
    // Shapes are checked only after the name checks, so a missing or stray name is reported before
    // any shape mismatch.
    check_weights(name, expected_weights(layer_weights), placement);
    relevance_ = default_relevance_layers(n_layers);
}

std::vector<expected_weight> DenseModel::expected_weights(std::span<const layer_weight> layer_weights) const {
    const auto shown = [](const std::string& name) { return "'" + name + "'"; };
    // The engine accepts every token id below vocab_size, so the embedding
    // has a row for each; the head gives one logit per embedding row.
    const weight_dim vocabulary = named('V', 1, vocab_size_);
    std::vector<expected_weight> expected{
        {shown("model.embed_tokens.weight"), &embed_tokens_, {vocabulary, hidden_}},
        {shown("model.norm.weight"), &norm_, {hidden_}},
    };
    if (lm_head_) expected.push_back({shown("lm_head.weight"), &*lm_head_, {vocabulary, hidden_}});
    // none maps to 0 but never reaches a shape, because the loop below skips it.
    const auto size = [&](dense_dim d) -> std::int64_t {
        switch (d) {
            case dense_dim::hidden: return hidden_;
            case dense_dim::intermediate: return intermediate_;
            case dense_dim::q_width: return n_heads_ * head_dim_;
            case dense_dim::kv_width: return n_kv_heads_ * head_dim_;
            case dense_dim::head_dim: return head_dim_;
            case dense_dim::none: break;
        }
        return 0;
    };
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".";
        for (const layer_weight& weight : layer_weights) {
            std::vector<weight_dim> shape;
            for (const dense_dim d : weight.shape)
                if (d != dense_dim::none) shape.emplace_back(size(d));
            // Stores a pointer into layers_, which stays valid because nothing resizes layers_
            // while the list is in use.
            expected.push_back({shown(prefix + weight.name), &(layers_[i].*weight.field), std::move(shape)});
        }
    }
    return expected;
}

std::vector<kv_layer> DenseModel::kv_layers() const {
    // Every layer has the same KV geometry, so all entries are identical.
    return std::vector<kv_layer>(static_cast<std::size_t>(n_layers_),
                                 {.n_kv_heads = n_kv_heads_, .head_dim = head_dim_, .n_q_heads = n_heads_});
}

void DenseModel::set_relevance_layers(const std::vector<std::int64_t>& layers) {
    // Validated before assigning, so a refused list keeps the old set; duplicate indices collapse
    // into one.
    require_indices(std::string(name_) + ": ", "relevance_layers", layers, n_layers_);
    relevance_ = std::set(layers.begin(), layers.end());
}

StepLogits DenseModel::forward(const StepBatch& batch, std::span<const kv> pools) {
    auto run = [&](const GroupBatch& group) {
        return paged_group_forward(
            embed_tokens_, group, n_layers_,
            [&](at::Tensor x, std::int64_t i) { return layer(std::move(x), i, group, pools); },
            [&](at::Tensor x) { return head(x); });
    };
    StepLogits logits;
    // A group the batch lacks leaves its logits default-constructed.
    if (batch.prefill) logits.prefill = run(*batch.prefill);
    if (batch.decode) logits.decode = run(*batch.decode);
    return logits;
}

at::Tensor DenseModel::layer(at::Tensor x, std::int64_t i, const GroupBatch& group, std::span<const kv> pools) {
    const dense_layer_weights& w = layers_[static_cast<std::size_t>(i)];
    const std::int64_t rows = x.size(0);
    at::Tensor h = rmsnorm_cuda(x, w.input_layernorm, rms_eps_);
    // An undefined bias adds nothing.
    at::Tensor q = at::linear(h, w.q_proj, w.q_bias).view({rows, n_heads_, head_dim_});
    at::Tensor k = at::linear(h, w.k_proj, w.k_bias).view({rows, n_kv_heads_, head_dim_});
    const at::Tensor v = at::linear(h, w.v_proj, w.v_bias).view({rows, n_kv_heads_, head_dim_}).contiguous();
    // The keys reach the pools normalised and unrotated.
    if (w.q_norm.defined()) q = rmsnorm_cuda(q, w.q_norm, rms_eps_);
    // Without a k_norm the keys are still made contiguous before they go to the attention and the
    // pool.
    k = w.k_norm.defined() ? rmsnorm_cuda(k, w.k_norm, rms_eps_) : k.contiguous();
    // Sees the query after its norm and before rope_q; an undefined result means no log-sum-exp is
    // recorded.
    const at::Tensor lse = capture_query(i, group, q);
    const at::Tensor a = paged_attention(rope_q(q, group.positions, n_heads_, head_dim_, rope_), k, v,
                                         pools[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i), group,
                                         relevance_.contains(i), scale_, rope_, std::nullopt, std::nullopt, lse);
    // Heads are flattened back to [rows, n_heads * head_dim] for o_proj, then added to the
    // residual.
    x = x + at::linear(a.view({rows, n_heads_ * head_dim_}), w.o_proj);
    h = rmsnorm_cuda(x, w.post_attention_layernorm, rms_eps_);
    // SwiGLU feed-forward, silu(gate) * up projected down, added to the post-attention residual.
    return x + at::linear(at::silu(at::linear(h, w.gate_proj)) * at::linear(h, w.up_proj), w.down_proj);
}

at::Tensor DenseModel::head(const at::Tensor& x) const {
    // With a tied head, the embedding [V, hidden] gives one logit per token id.
    return at::linear(rmsnorm_cuda(x, norm_, rms_eps_), lm_head_ ? *lm_head_ : embed_tokens_);
}

}  // namespace vantorel
