/*
 * Provides a float64 RMS norm, a tanh-approximated GELU and a dense mixture-of-experts pass used
 * by the Gemma 4 reference. reference_moe routes each token with a softmax over a normalised,
 * scaled projection of x. It keeps the top_k experts, renormalises their probabilities and
 * multiplies them by per-expert scales. It then runs every expert over every token and sums the
 * outputs weighted by those routing weights, so the unchosen experts add zero.
 */
#include "reference_moe.h"

#include <ATen/ATen.h>

#include <cmath>
#include <numbers>

namespace vantorel::testing {

at::Tensor reference_rms(const at::Tensor& x, const at::Tensor& weight, double eps) {
    const at::Tensor xd = x.to(at::kDouble);
    return xd * at::rsqrt(xd.pow(2).mean(-1, /*keepdim=*/true) + eps) * weight.to(at::kDouble);
}

at::Tensor reference_gelu(const at::Tensor& x) {
    const double c = std::sqrt(2 / std::numbers::pi);
    return 0.5 * x * (1 + at::tanh(c * (x + 0.044715 * x.pow(3))));
}

reference_moe_result reference_moe(const at::Tensor& x, const gemma4_layer_weights& w, std::int64_t top_k,
                                   double eps) {
    const auto d = [](const at::Tensor& t) { return t.to(at::kDouble); };
    const std::int64_t tokens = x.size(0), hidden = x.size(1);
    const std::int64_t experts = w.router_proj.size(0);
    // Each expert's gate_up output has 2 * width columns: the first width are the gate, the rest
    // the up projection.
    const std::int64_t width = w.experts_down_proj.size(2);

    // The router reads x normalised with a unit weight, times router_scale, divided by
    // sqrt(hidden).
    const at::Tensor r = reference_rms(x, at::ones({hidden}, at::kDouble), eps) * d(w.router_scale) /
                         std::sqrt(static_cast<double>(hidden));
    reference_moe_result result;
    result.probs = at::softmax(at::matmul(r, d(w.router_proj).t()), -1);

    // Each token's k most probable experts, renormalised, times their scales.
    result.chosen = at::zeros({tokens, experts}, at::kDouble);
    const at::Tensor scale = d(w.router_per_expert_scale);
    for (std::int64_t t = 0; t < tokens; ++t) {
        // Expert indices in order of descending probability.
        const at::Tensor sorted = std::get<1>(result.probs[t].sort(/*dim=*/-1, /*descending=*/true));
        const at::Tensor picked = sorted.slice(0, 0, top_k);
        // Renormalises over the chosen experts: with probabilities 0.5, 0.3 and 0.2 and top_k 2,
        // the total is 0.8 and the weights are 0.625 and 0.375, each times its expert's scale.
        const double total = result.probs[t].index_select(0, picked).sum().item<double>();
        for (std::int64_t j = 0; j < top_k; ++j) {
            const std::int64_t e = picked[j].item<std::int64_t>();
            result.chosen[t][e] = result.probs[t][e].item<double>() / total * scale[e].item<double>();
        }
    }

    // The experts read x normalised with their own learned weight, not the router's unit norm.
    const at::Tensor xs = reference_rms(x, w.pre_feedforward_layernorm_2, eps);
    result.y = at::zeros({tokens, hidden}, at::kDouble);
    for (std::int64_t e = 0; e < experts; ++e) {
        const at::Tensor gate_up = at::matmul(xs, d(w.experts_gate_up_proj[e]).t());
        const at::Tensor act = reference_gelu(gate_up.slice(1, 0, width)) * gate_up.slice(1, width, 2 * width);
        const at::Tensor out = at::matmul(act, d(w.experts_down_proj[e]).t());
        result.y += out * result.chosen.select(1, e).unsqueeze(1);
    }
    return result;
}

}  // namespace vantorel::testing
