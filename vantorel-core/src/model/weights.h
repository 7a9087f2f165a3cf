#pragma once
// Reading a model's weights from the dictionary it is built from.
#include <ATen/core/Dict.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>

namespace vantorel {

using weight_map = c10::Dict<std::string, at::Tensor>;

// The entry `name` itself (shared, not copied); raises the check error
// "<model>: missing weight '<name>'" when there is none.
at::Tensor need_weight(const weight_map& weights, const char* model, const std::string& name);

// Raises the check error unless the embedding is 2-D with a row for every
// token id below vocab_size: the engine accepts every such id, and a lookup
// past the table is a device-side fault.
void check_embedding_rows(const char* model, const std::string& name, const at::Tensor& embed,
                          std::int64_t vocab_size);

}  // namespace vantorel
