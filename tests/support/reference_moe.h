#pragma once
// Float64 mixture of experts written from its definition: every expert runs
// over every token, and each token sums the outputs of the experts its router
// chose, weighted; the others count with weight 0.
#include "model/gemma4.h"

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace vantorel::testing {

struct reference_moe_result {
    at::Tensor y;       // float64 [T, hidden]
    at::Tensor probs;   // float64 [T, E]: the router's probabilities
    at::Tensor chosen;  // float64 [T, E]: each expert's routing weight, 0 where not chosen
};

// The weights are read in float64; x too.
reference_moe_result reference_moe(const at::Tensor& x, const gemma4_layer_weights& w, std::int64_t top_k,
                                   double eps);

// x * rsqrt(mean(x^2) + eps) * weight over the last axis, in float64.
at::Tensor reference_rms(const at::Tensor& x, const at::Tensor& weight, double eps);

// GELU with the tanh approximation, in float64.
at::Tensor reference_gelu(const at::Tensor& x);

}  // namespace vantorel::testing
