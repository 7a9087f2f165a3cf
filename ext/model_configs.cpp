/*
 * Maps Gemma 4 layer-type names to and from the enum, and reads the vocabulary size from whichever
 * configuration the variant holds.
 */
#include "model_configs.h"

#include <stdexcept>
#include <string>

namespace vantorel {

gemma4_layer_type layer_type(std::string_view name) {
    if (name == "sliding_attention") return gemma4_layer_type::sliding_attention;
    if (name == "full_attention") return gemma4_layer_type::full_attention;
    throw std::invalid_argument("unknown Gemma 4 layer type " + std::string(name));
}

std::string_view layer_type_name(gemma4_layer_type type) {
    // Any type other than sliding_attention is named full_attention.
    return type == gemma4_layer_type::sliding_attention ? "sliding_attention" : "full_attention";
}

std::int64_t vocab_size(const model_configuration& config) {
    return std::visit([](const auto& c) { return c.vocab_size; }, config);
}

}  // namespace vantorel
