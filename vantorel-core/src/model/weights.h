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

// The entry `name` itself (shared, not copied); raises std::invalid_argument
// "<model>: missing weight '<name>'" when there is none.
at::Tensor need_weight(const weight_map& weights, const char* model, const std::string& name);

// The names of `weights` that are not in `used` and start with none of
// `skipped` (other parts of a checkpoint), sorted.
std::vector<std::string> unused_weights(const weight_map& weights, const std::set<std::string>& used,
                                        std::span<const std::string_view> skipped = {});

// The first few of `names`, each as `quoted` shows it, and how many more:
// "'a', 'b', 'c' and 4 more". "weight" or "weights" before them.
std::string weight_list(std::span<const std::string> names, std::string (*quoted)(const std::string&));

}  // namespace vantorel
