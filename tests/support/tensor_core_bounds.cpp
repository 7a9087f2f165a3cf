#include "tensor_core_bounds.h"

#include <vantorel/kernels/attn_params.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>

namespace vantorel::testing {
namespace {

at::Tensor rounded(const at::Tensor& x, c10::ScalarType dtype) { return x.to(dtype).to(at::kDouble); }

// Unit roundoff of the 16-bit types.
double unit_roundoff(c10::ScalarType dtype) {
    return dtype == at::kBFloat16 ? std::ldexp(1.0, -8) : std::ldexp(1.0, -11);
}

constexpr double k2_19 = 0x1p-19, k2_20 = 0x1p-20, k2_21 = 0x1p-21, k2_22 = 0x1p-22, k2_24 = 0x1p-24;

}  // namespace

tensor_core_bounds tensor_core_error_bounds(const reference_attention_args& args,
                                            const reference_attention_result& ref, c10::ScalarType dtype,
                                            std::int64_t block_keys) {
    const at::Tensor q = args.q.to(at::kCPU).to(at::kDouble);
    const std::int64_t total_q = q.size(0);
    const std::int64_t n_q_heads = q.size(1);
    const std::int64_t head_dim = q.size(2);
    const std::int64_t half = head_dim / 2;
    const std::int64_t page_size = args.k_pool.size(1);
    const std::int64_t group = n_q_heads / args.k_pool.size(2);
    const bool with_mass = args.cu_view_pages.has_value();
    const double unit = unit_roundoff(dtype);
    const at::Tensor weight =
        args.k_norm_weight ? args.k_norm_weight->to(at::kCPU).to(at::kFloat).to(at::kDouble) : at::Tensor();

    tensor_core_bounds bounds{
        .out = at::zeros({total_q, n_q_heads, head_dim}, at::kDouble),
        .lse = at::zeros({total_q, n_q_heads}, at::kDouble),
        .mass = with_mass ? at::zeros_like(ref.mass) : at::Tensor(),
    };
    at::Tensor mass_flat = with_mass ? bounds.mass.view({-1, n_q_heads}) : at::Tensor();

    const at::Tensor view_pages = with_mass ? host_int64(*args.cu_view_pages) : at::Tensor();
    const std::vector<reference_rows> sequences = reference_sequences(args);
    for (std::int64_t seq = 0; seq < static_cast<std::int64_t>(sequences.size()); ++seq) {
        const reference_rows& r = sequences[static_cast<std::size_t>(seq)];
        const std::int64_t q_start = r.q_start;
        const std::int64_t q_count = r.q_count;
        const std::int64_t n = r.ctx - r.lo;
        // A row without keys (a decode row of an empty context) has exact
        // results: zeros and -inf.
        if (q_count == 0 || r.ctx == 0) continue;
        const at::Tensor& visible = r.visible;
        const at::Tensor stored = args.k_pool.to(at::kCPU).index({r.pages, r.slots});  // [n, n_kv, D]
        const at::Tensor values = args.v_pool.to(at::kCPU).index({r.pages, r.slots}).to(at::kDouble).abs();

        // The kernel rotates in float: its key may round to either neighbour
        // of T wherever the exact key lies within that float error of a
        // midpoint. The error: fast sine and cosine within 2^-20, products
        // and sums rounded, over the pair's weighted channels.
        at::Tensor weighted = stored.to(at::kDouble);
        if (weight.defined()) weighted = weighted * weight;
        const at::Tensor exact = reference_rotate_keys(stored, r.rotary, args.rope, args.k_norm_weight);
        const at::Tensor pair = weighted.narrow(2, 0, half).abs() + weighted.narrow(2, half, half).abs();
        const at::Tensor eps = at::cat({pair, pair}, 2) * k2_19;
        const at::Tensor keys = rounded(exact, dtype);
        const at::Tensor ambiguity = (rounded(exact + eps, dtype) - rounded(exact - eps, dtype)).abs();

        const at::Tensor k_heads = keys.repeat_interleave(group, 1);
        const at::Tensor amb_heads = ambiguity.repeat_interleave(group, 1);
        const at::Tensor v_heads = values.repeat_interleave(group, 1);  // |v|
        const at::Tensor rows = q.narrow(0, q_start, q_count);

        const at::Tensor hidden = visible.logical_not().unsqueeze(0);  // [1, q, n]

        const at::Tensor logits = (at::einsum("ihd,thd->hit", {rows, k_heads}) * args.scale).masked_fill(hidden, 0);
        const at::Tensor lse = ref.lse.narrow(0, q_start, q_count).transpose(0, 1).unsqueeze(2);  // [H, q, 1]
        const at::Tensor probs = at::exp(logits - lse).masked_fill(hidden, 0);                   // [H, q, n]
        const at::Tensor max_logit = logits.masked_fill(hidden, -INFINITY).amax(2, true);

        // Logit error: the score multiplies over head_dim / 16 chained
        // multiplies, the keys' ambiguity, and the scaled subtraction and
        // exponential.
        const at::Tensor abs_products = at::einsum("ihd,thd->hit", {rows.abs(), k_heads.abs()});
        const at::Tensor key_error = at::einsum("ihd,thd->hit", {rows.abs(), amb_heads});
        const at::Tensor delta =
            (args.scale * (k2_20 * (head_dim / 16 + 1) * abs_products + key_error) +
             k2_20 * (1 + logits.abs() + max_logit.abs()))
                .masked_fill(hidden, 0);
        const at::Tensor moved = probs * delta;  // [H, q, n]

        const at::Tensor out = ref.out.narrow(0, q_start, q_count).abs();  // [q, H, D]
        const at::Tensor weighted_v = at::einsum("hit,thd->ihd", {probs, v_heads});
        const at::Tensor moved_out =
            at::einsum("hit,thd->ihd", {moved, v_heads}) + moved.sum(2).transpose(0, 1).unsqueeze(2) * out;
        // Subnormal probabilities of f16 round absolutely.
        const at::Tensor absolute = at::einsum("it,thd->ihd", {visible.to(at::kDouble), v_heads}) * k2_24;
        const double blocks = static_cast<double>(n / block_keys + 2);
        const double product_error = unit + k2_20 * (static_cast<double>(block_keys) / 16 + 1) + 0x1p-23 * blocks;
        const at::Tensor before_rounding = 1.25 * moved_out + product_error * weighted_v + absolute + 0x1p-22 * out;
        bounds.out.narrow(0, q_start, q_count).copy_(before_rounding + unit * (out + before_rounding));

        const at::Tensor counts = visible.sum(1).to(at::kDouble);  // [q]
        const at::Tensor lse_bound =
            1.25 * moved.sum(2) + (counts.unsqueeze(0) + 4 * blocks) * k2_22 + k2_22 * lse.squeeze(2).abs();
        bounds.lse.narrow(0, q_start, q_count).copy_(lse_bound.transpose(0, 1));

        if (!with_mass || !attn::seq_mass(view_pages[seq].item<std::int64_t>(), view_pages[seq + 1].item<std::int64_t>(),
                                          page_size, r.ctx, args.total_view_pages))
            continue;  // no mass (see the reference)
        // Each row's weight through the fast power, its probability through
        // its logit and log-sum-exp errors and the exponential.
        const double d = args.attention_mass_decay->to(at::kCPU).to(at::kFloat).to(at::kDouble)[seq].item<double>();
        const at::Tensor row_weight = r.mass_weights(d, args.mass_base);
        at::Tensor row_error = at::empty({q_count}, at::kDouble);
        for (std::int64_t i = 0; i < q_count; ++i) row_error[i] = static_cast<double>(q_count - i) * k2_21;
        const at::Tensor cell_error =
            (1.25 * (delta + lse_bound.unsqueeze(2)) + row_error.view({1, -1, 1}) +
             k2_20 * (1 + (logits - lse).abs()))
                .masked_fill(hidden, 0);
        const at::Tensor added = at::einsum("i,hit->th", {row_weight, probs * cell_error});
        const at::Tensor reference_mass = at::einsum("i,hit->th", {row_weight, probs});
        const std::int64_t row0 = view_pages[seq].item<std::int64_t>() * page_size + r.lo;
        // Row sums of up to 16 terms, the decay and the atomic additions.
        mass_flat.narrow(0, row0, n).add_(added + k2_19 * reference_mass);
    }
    return bounds;
}

}  // namespace vantorel::testing
