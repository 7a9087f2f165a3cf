#pragma once
// Tiny Gemma 4 configurations, random weights for them named as the
// checkpoints name them, and the order in which the model looks them up.
#include "model/model_config.h"

#include <ATen/core/Dict.h>
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::testing {

// Layer types, short for the lists of the tests.
inline constexpr auto S = gemma4_layer_type::sliding_attention;
inline constexpr auto F = gemma4_layer_type::full_attention;

// The widths that follow from the weights rather than from the configuration.
struct gemma4_sizes {
    std::int64_t intermediate = 24;  // dense feed-forward
    std::int64_t experts = 4;
    std::int64_t expert_width = 16;  // J
};

struct named_shape {
    std::string name;  // full name, "model.language_model." included
    std::vector<std::int64_t> shape;
};

// Four query heads; sliding layers with two KV heads of 16 channels and a
// window of 8, full layers with one KV head of 32 channels and a quarter of
// their pairs rotating.
gemma4_config tiny_gemma4(std::vector<gemma4_layer_type> types, std::int64_t shared = 0);

// Every weight the configuration needs, in lookup order.
std::vector<named_shape> gemma4_weight_names(const gemma4_config& config, const gemma4_sizes& sizes = {});

// Those weights with random values: projections scaled by their fan-in, norm
// weights and scalars around 1, expert scales in [0.5, 1.5].
c10::Dict<std::string, at::Tensor> make_gemma4_weights(const gemma4_config& config, const gemma4_sizes& sizes = {},
                                                       c10::ScalarType dtype = c10::kFloat, std::uint64_t seed = 1);

}  // namespace vantorel::testing
