/*
 * route_experts scores every expert in float32, keeps the top k per token and weights them. It
 * then sorts the token-major (token, rank) rows stably by expert and turns per-expert counts into
 * cumulative offsets. moe_block uses that routing to gather each token's rows in that order and
 * run every expert's gated feed-forward as two grouped products over the offsets. It then
 * scatter-adds the weighted rows back onto their tokens.
 */
#include "model/gemma4_moe.h"

#include "kernels/rmsnorm.h"

#include <ATen/TensorOperators.h>
#include <ATen/ops/_grouped_mm.h>
#include <ATen/ops/argsort.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/topk.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>

#include <cmath>

namespace vantorel {

moe_routing route_experts(const at::Tensor& x, const gemma4_layer_weights& w, const at::Tensor& unit_hidden,
                          std::int64_t top_k, double eps) {
    const std::int64_t tokens = x.size(0);
    const std::int64_t experts = w.router_proj.size(0);
    const double hidden = static_cast<double>(x.size(1));

    // The router input is x normed with unit_hidden, times router_scale, times hidden^-0.5.
    const at::Tensor r = rmsnorm_cuda(x, unit_hidden, eps) * w.router_scale * std::pow(hidden, -0.5);
    // Routing stays in float32 whatever the activation type.
    const at::Tensor probs = at::softmax(at::linear(r, w.router_proj), -1, at::kFloat);
    const auto [top, idx] = at::topk(probs, top_k);

    moe_routing routing;
    routing.expert_ids = idx.flatten();
    const at::Tensor expert_scale =
        w.router_per_expert_scale.index_select(0, routing.expert_ids).view({tokens, top_k}).to(at::kFloat);
    // The k kept probabilities are renormalised to sum to 1 before the per-expert scale. For
    // example, 0.3 and 0.1 with k = 2 become 0.75 and 0.25.
    routing.weights = top / top.sum(-1, /*keepdim=*/true) * expert_scale;

    routing.order = at::argsort(routing.expert_ids, /*stable=*/true);
    routing.token_of_row = routing.order.div(top_k, "floor");
    const at::Tensor sorted_ids = routing.expert_ids.index_select(0, routing.order);
    // Ones are added at each row's expert id, so an expert with no rows counts 0 and repeats the
    // previous offset. For example, counts [2, 0, 3] give offsets [2, 2, 5], and expert 1's group
    // is empty.
    const at::Tensor counts = at::zeros({experts}, x.options().dtype(at::kInt))
                                  .index_add_(0, sorted_ids, at::ones({sorted_ids.size(0)}, x.options().dtype(at::kInt)));
    routing.offsets = counts.cumsum(0, at::kInt);
    return routing;
}

at::Tensor moe_block(const at::Tensor& x, const gemma4_layer_weights& w, const at::Tensor& unit_hidden,
                     std::int64_t top_k, double eps) {
    const moe_routing routing = route_experts(x, w, unit_hidden, top_k, eps);
    const std::int64_t width = w.experts_down_proj.size(2);

    // Each token once per chosen expert, in dispatch order.
    const at::Tensor xs = rmsnorm_cuda(x, w.pre_feedforward_layernorm_2, eps).index_select(0, routing.token_of_row);
    // The gate_up output holds the gate in its first width columns and the up projection in the
    // next width; act keeps that order.
    const at::Tensor gate_up = at::_grouped_mm(xs, w.experts_gate_up_proj.transpose(1, 2), routing.offsets);
    const at::Tensor act = at::gelu(gate_up.narrow(-1, 0, width), "tanh") * gate_up.narrow(-1, width, width);
    const at::Tensor out = at::_grouped_mm(act, w.experts_down_proj.transpose(1, 2), routing.offsets);

    // The weights are reordered into dispatch order to line up with out's rows, and cast to out's
    // type.
    const at::Tensor row_weights =
        routing.weights.flatten().index_select(0, routing.order).unsqueeze(1).to(out.scalar_type());
    // Each token receives exactly k rows, so index_add_ sums its k weighted expert outputs into
    // one row.
    return at::zeros_like(x).index_add_(0, routing.token_of_row, out * row_weights);
}

}  // namespace vantorel
