#pragma once
// Reading a model's weights from the dictionary it is built from.
#include <ATen/core/Dict.h>
#include <ATen/core/Tensor.h>

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

using weight_map = c10::Dict<std::string, at::Tensor>;

// How a model names its weights, and how its messages show a name.
struct weight_naming {
    std::string_view prefix;  // of every name but "lm_head.weight"
    std::string_view family;  // "Llama", "Qwen2", "Qwen3" or "Gemma 4"
    std::string (*quoted)(const std::string& name);
};

// The entry `name` itself (shared, not copied); raises std::invalid_argument
// "<model>: missing weight <quoted name>" when there is none, followed by
// what the weights hold instead when they make a common mistake
// (missing_weight_hint).
at::Tensor need_weight(const weight_map& weights, std::string_view model, const weight_naming& naming,
                       const std::string& name);

// The names of `weights` that are not in `used` and that `skipped` (when
// given) does not take as another part of a checkpoint, sorted.
std::vector<std::string> unused_weights(const weight_map& weights, const std::set<std::string>& used,
                                        bool (*skipped)(std::string_view name) = nullptr);

// The rotary frequencies that older Llama and Qwen2 checkpoints saved beside
// the weights: "model.rotary_emb.inv_freq" and, per layer,
// "model.layers.<i>.self_attn.rotary_emb.inv_freq". The models compute them
// from the configuration, and transformers too ignores them.
bool is_rotary_buffer(std::string_view name);

// The first few of `names`, each as `quoted` shows it, and how many more:
// "'a', 'b', 'c' and 4 more". "weight" or "weights" before them.
std::string weight_list(std::span<const std::string> names, std::string (*quoted)(const std::string&));

}  // namespace vantorel
