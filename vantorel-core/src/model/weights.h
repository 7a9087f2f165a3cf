#pragma once
// Reading a model's weights from the dictionary it is built from.
#include <ATen/core/Dict.h>
#include <ATen/core/Tensor.h>

#include <string>

namespace vantorel {

using weight_map = c10::Dict<std::string, at::Tensor>;

// The entry `name` itself (shared, not copied); raises the check error
// "<model>: missing weight '<name>'" when there is none.
at::Tensor need_weight(const weight_map& weights, const char* model, const std::string& name);

}  // namespace vantorel
