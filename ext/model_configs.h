#pragma once
// What the Python side needs of the model configurations: Gemma 4 layer-type
// names, and the vocabulary size of either configuration.
#include "model/model_config.h"

#include <cstdint>
#include <string_view>
#include <variant>

namespace vantorel {

using model_configuration = std::variant<model_config, gemma4_model_config>;

// "sliding_attention" or "full_attention"; any other name throws
// std::invalid_argument "unknown Gemma 4 layer type NAME".
gemma4_layer_type layer_type(std::string_view name);
std::string_view layer_type_name(gemma4_layer_type type);

std::int64_t vocab_size(const model_configuration& config);

}  // namespace vantorel
