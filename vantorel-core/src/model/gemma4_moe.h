#pragma once
// The mixture-of-experts block of a Gemma 4 layer: a router picks k experts
// per token, the chosen (token, expert) rows are sorted by expert, every
// expert's rows go through its gated feed-forward in two grouped products,
// and the weighted outputs are summed back per token.
#include "model/gemma4.h"

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace vantorel {

// Where the router sends each token. Dispatched row r is the pair
// (token order[r] / k, rank order[r] % k); rows are grouped by expert,
// ascending, and within an expert by token, then rank.
struct moe_routing {
    at::Tensor weights;       // float32 [T, k]: renormalised top-k probability times the expert's scale
    at::Tensor expert_ids;    // int64 [T k], token-major
    at::Tensor order;         // int64 [T k]: stable ascending sort of expert_ids
    at::Tensor token_of_row;  // int64 [T k]: order / k
    at::Tensor offsets;       // int32 [E]: expert e's rows end at offsets[e]
};

// x [T, hidden] is the residual stream after the layer's attention;
// unit_hidden is ones [hidden] in x's type.
moe_routing route_experts(const at::Tensor& x, const gemma4_layer_weights& w, const at::Tensor& unit_hidden,
                          std::int64_t top_k, double eps);

// The block's output [T, hidden] in x's type.
at::Tensor moe_block(const at::Tensor& x, const gemma4_layer_weights& w, const at::Tensor& unit_hidden,
                     std::int64_t top_k, double eps);

}  // namespace vantorel
