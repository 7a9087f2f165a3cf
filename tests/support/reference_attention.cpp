/*
 * Computes float64 reference attention over paged key and value pools. make_line_pools builds
 * strided key and value views over one random buffer of lines. The rotary helpers give each pair's
 * frequency and each slot's rotary position. reference_sequences works out, per sequence, which
 * query rows exist, which view slots each row sees and where those slots lie in the pools.
 * reference_attention gathers and rotates those keys, takes a masked softmax against the queries,
 * and fills the output and log-sum-exp of every row. When view-page offsets are given, it also
 * adds each sequence's decay-weighted probabilities into its page-mass rows.
 */
#include "reference_attention.h"

#include <vantorel/kernels/attn_params.h>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantorel::testing {

line_pools make_line_pools(std::int64_t num_pages, std::int64_t page_size, std::int64_t n_kv_heads,
                           std::int64_t head_dim, c10::ScalarType dtype, bool k_eq_v, std::uint64_t seed) {
    // With page_size 16 and head_dim 64, a block is 1024 elements and a head is 2048 (keys then
    // values), so a line holds n_kv_heads * 2048.
    const std::int64_t block = page_size * head_dim;
    const std::int64_t head = (k_eq_v ? 1 : 2) * block;
    const std::int64_t line = n_kv_heads * head;
    at::Generator gen = at::detail::createCPUGenerator(seed);
    // Drawn in float64 with the seeded generator and only then cast, so for one seed every dtype
    // rounds the same values.
    at::Tensor buffer = at::randn({num_pages * line}, gen, at::dtype(at::kDouble)).to(dtype);
    const std::vector<std::int64_t> sizes{num_pages, page_size, n_kv_heads, head_dim};
    // Stepping a page moves one line, a slot moves head_dim inside the block, and a KV head moves
    // a whole head, which gives the cache's per-line, per-head layout.
    const std::vector<std::int64_t> strides{line, head_dim, head, 1};
    at::Tensor k = buffer.as_strided(sizes, strides, 0);
    // With k_eq_v, v is the same view as k; otherwise v starts one key block later in each head.
    at::Tensor v = k_eq_v ? k : buffer.as_strided(sizes, strides, block);
    return {std::move(buffer), std::move(k), std::move(v)};
}

std::vector<long double> reference_rope_frequencies(const rope_parameters& rope, std::int64_t head_dim) {
    const long double pi = std::numbers::pi_v<long double>;
    // Number of pairs that rotate: with head_dim 128 and partial_rotary_factor 0.5 this is 32, and
    // pairs 32 to 63 keep frequency 0, so cos 1 and sin 0 leave them unrotated.
    const auto rotating = static_cast<std::int64_t>(std::floor(head_dim * rope.partial_rotary_factor * 0.5));
    std::vector<long double> f(static_cast<std::size_t>(head_dim / 2), 0.0L);
    for (std::int64_t i = 0; i < std::min<std::int64_t>(rotating, head_dim / 2); ++i) {
        // f_i = theta^(-2i / head_dim).
        long double fi = std::pow(static_cast<long double>(rope.theta), -2.0L * i / head_dim);
        if (const auto& s = rope.llama3_scaling) {
            const long double wavelength = 2 * pi / fi;
            const long double context = s->original_max_position_embeddings;
            // Short wavelengths, below context / high_freq_factor, keep their frequency unchanged.
            if (context / s->high_freq_factor > wavelength) {
            } else if (wavelength > context / s->low_freq_factor) {
                // Long wavelengths, above context / low_freq_factor, are slowed by the full
                // factor.
                fi /= s->factor;
            } else {
                // blend is 0 where context / wavelength equals low_freq_factor and 1 where it
                // equals high_freq_factor, so the result joins both outer branches without a jump.
                const long double blend =
                    (context / wavelength - s->low_freq_factor) / (s->high_freq_factor - s->low_freq_factor);
                fi = (1 - blend) * fi / s->factor + blend * fi;
            }
        }
        f[static_cast<std::size_t>(i)] = fi;
    }
    return f;
}

// With (a, b, c) = (2, 5, 2): slots 0 and 1 map to 0 and 1, slots 2 to 4 all map to 2, and slots 5
// and 6 map to 3 and 4.
std::int64_t reference_rope_position(std::array<std::int64_t, 3> layout, std::int64_t t) {
    const auto [a, b, c] = layout;
    if (t < a) return t;
    if (t < b) return c;
    return c + 1 + (t - b);
}

at::Tensor reference_rotate_keys(const at::Tensor& keys, const std::vector<std::int64_t>& positions,
                                 const rope_parameters& rope, const std::optional<at::Tensor>& weight) {
    const std::int64_t n = keys.size(0);
    const std::int64_t head_dim = keys.size(2);
    const std::int64_t half = head_dim / 2;
    at::Tensor k = keys.to(at::kCPU).to(at::kDouble);
    // The weight is rounded to float before use, even when it is given in a wider type.
    if (weight) k = k * weight->to(at::kCPU).to(at::kFloat).to(at::kDouble);

    // Angles in extended precision, reduced by whole turns before the sine.
    const std::vector<long double> f = reference_rope_frequencies(rope, head_dim);
    at::Tensor cos = at::empty({n, 1, half}, at::kDouble);
    at::Tensor sin = at::empty({n, 1, half}, at::kDouble);
    auto c = cos.accessor<double, 3>();
    auto s = sin.accessor<double, 3>();
    const long double turn = 2 * std::numbers::pi_v<long double>;
    for (std::int64_t r = 0; r < n; ++r)
        for (std::int64_t i = 0; i < half; ++i) {
            // Reducing the product by whole turns in long double keeps the cosine and sine
            // accurate at large positions.
            const long double angle = std::fmod(f[static_cast<std::size_t>(i)] * positions[r], turn);
            c[r][0][i] = static_cast<double>(std::cos(angle));
            s[r][0][i] = static_cast<double>(std::sin(angle));
        }
    const at::Tensor x = k.narrow(2, 0, half);
    const at::Tensor y = k.narrow(2, half, half);
    // Pair i is channel i (x) with channel i + half (y), rotated by that pair's angle.
    return at::cat({x * cos - y * sin, y * cos + x * sin}, 2);
}

at::Tensor reference_rows::mass_weights(double decay, double mass_base) const {
    at::Tensor weights = at::empty({q_count}, at::kDouble);
    for (std::int64_t i = 0; i < q_count; ++i) {
        // With decay 0.5 and q_count 3, rows get 0.125, 0.25 and 0.5 times their base, so the last
        // row weighs most.
        const double base = mass_base > 0 ? mass_base : static_cast<double>(pos[i] - first[i] + 1);
        weights[i] = decay * std::pow(1 - decay, static_cast<double>(q_count - 1 - i)) * base;
    }
    return weights;
}

std::vector<reference_rows> reference_sequences(const reference_attention_args& args) {
    const std::int64_t page_size = args.k_pool.size(1);
    const at::Tensor tables = host_int64(args.page_tables);
    const at::Tensor lengths = host_int64(args.seqlens_k);
    const at::Tensor layouts = host_int64(args.rope_layout);
    const std::int64_t num_seqs = lengths.size(0);
    // With no cu_seqlens_q, offsets 0, 1, ..., num_seqs give one row per sequence.
    const at::Tensor cu = args.cu_seqlens_q ? host_int64(*args.cu_seqlens_q) : at::arange(num_seqs + 1, at::kLong);

    std::vector<reference_rows> sequences(static_cast<std::size_t>(num_seqs));
    for (std::int64_t seq = 0; seq < num_seqs; ++seq) {
        reference_rows& r = sequences[static_cast<std::size_t>(seq)];
        r.q_start = cu[seq].item<std::int64_t>();
        r.q_count = cu[seq + 1].item<std::int64_t>() - r.q_start;
        r.ctx = lengths[seq].item<std::int64_t>();
        // A sequence with no rows keeps empty fields; reference_attention skips it too.
        if (r.q_count == 0) continue;
        r.pos.resize(static_cast<std::size_t>(r.q_count));
        r.first.resize(static_cast<std::size_t>(r.q_count));
        for (std::int64_t i = 0; i < r.q_count; ++i) {
            // The rows are the last q_count positions of the view: with ctx 21 and q_count 5, pos
            // is 16 to 20.
            r.pos[i] = r.ctx - r.q_count + i;
            // With a window of 4, the row at pos 16 sees slots 13 to 16.
            r.first[i] = args.sliding_window > 0 ? std::max<std::int64_t>(r.pos[i] - args.sliding_window + 1, 0) : 0;
        }
        // first never decreases with pos, so the first row's first slot is the lowest any row
        // reads.
        r.lo = r.first[0];
        const std::int64_t n = r.ctx - r.lo;
        std::vector<std::int64_t> page_of(n), slot_of(n);
        r.rotary.resize(static_cast<std::size_t>(n));
        const std::array<std::int64_t, 3> layout{layouts[seq][0].item<std::int64_t>(),
                                                 layouts[seq][1].item<std::int64_t>(),
                                                 layouts[seq][2].item<std::int64_t>()};
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t t = r.lo + j;
            // Only table entries for pages holding slots from lo on are read.
            page_of[j] = tables[seq][t / page_size].item<std::int64_t>();
            slot_of[j] = t % page_size;
            r.rotary[j] = reference_rope_position(layout, t);
        }
        r.pages = at::tensor(page_of, at::kLong);
        r.slots = at::tensor(slot_of, at::kLong);
        r.visible = at::zeros({r.q_count, n}, at::kBool);
        for (std::int64_t i = 0; i < r.q_count; ++i)
            r.visible[i].narrow(0, r.first[i] - r.lo, r.pos[i] - r.first[i] + 1).fill_(true);
    }
    return sequences;
}

reference_attention_result reference_attention(const reference_attention_args& args) {
    const at::Tensor q = args.q.to(at::kCPU).to(at::kDouble);
    const std::int64_t total_q = q.size(0);
    const std::int64_t n_q_heads = q.size(1);
    const std::int64_t head_dim = q.size(2);
    const std::int64_t page_size = args.k_pool.size(1);
    const std::int64_t n_kv_heads = args.k_pool.size(2);
    const std::int64_t group = n_q_heads / n_kv_heads;
    const bool with_mass = args.cu_view_pages.has_value();

    reference_attention_result result{
        .out = at::zeros({total_q, n_q_heads, head_dim}, at::kDouble),
        .lse = at::full({total_q, n_q_heads}, -INFINITY, at::kDouble),
        .mass = with_mass ? at::zeros({args.total_view_pages, page_size, n_q_heads}, at::kDouble) : at::Tensor(),
    };
    at::Tensor mass_flat = with_mass ? result.mass.view({-1, n_q_heads}) : at::Tensor();
    const at::Tensor view_pages = with_mass ? host_int64(*args.cu_view_pages) : at::Tensor();
    const at::Tensor decays =
        with_mass ? args.attention_mass_decay->to(at::kCPU).to(at::kFloat).to(at::kDouble) : at::Tensor();

    const std::vector<reference_rows> sequences = reference_sequences(args);
    for (std::int64_t seq = 0; seq < static_cast<std::int64_t>(sequences.size()); ++seq) {
        const reference_rows& r = sequences[static_cast<std::size_t>(seq)];
        if (r.q_count == 0) continue;
        // Keys are gathered in the pool's dtype; reference_rotate_keys converts them to float64.
        at::Tensor keys = args.k_pool.to(at::kCPU).index({r.pages, r.slots});  // [n, n_kv, D]
        const at::Tensor values = args.v_pool.to(at::kCPU).index({r.pages, r.slots}).to(at::kDouble);
        keys = reference_rotate_keys(keys, r.rotary, args.rope, args.k_norm_weight);
        // Rounding to key_dtype and back to float64 reproduces the kernels' rounding of prepared
        // keys.
        if (args.key_dtype) keys = keys.to(*args.key_dtype).to(at::kDouble);

        // Query head h reads KV head h / group.
        const at::Tensor k_heads = keys.repeat_interleave(group, 1);    // [n, H, D]
        const at::Tensor v_heads = values.repeat_interleave(group, 1);  // [n, H, D]
        const at::Tensor rows = q.narrow(0, r.q_start, r.q_count);      // [q_count, H, D]
        at::Tensor logits = at::einsum("ihd,thd->hit", {rows, k_heads}) * args.scale;  // [H, q_count, n]
        // Each row sees at least its own slot, so its log-sum-exp stays finite.
        logits = logits.masked_fill(r.visible.logical_not().unsqueeze(0), -INFINITY);
        const at::Tensor lse = at::logsumexp(logits, 2);                      // [H, q_count]
        const at::Tensor probs = at::exp(logits - lse.unsqueeze(2));          // 0 where not visible
        result.out.narrow(0, r.q_start, r.q_count).copy_(at::einsum("hit,thd->ihd", {probs, v_heads}));
        result.lse.narrow(0, r.q_start, r.q_count).copy_(lse.transpose(0, 1));

        // A sequence whose rows of mass are too few for its view, or lie
        // outside the tensor, adds none.
        if (!with_mass || !attn::seq_mass(view_pages[seq].item<std::int64_t>(), view_pages[seq + 1].item<std::int64_t>(),
                                          page_size, r.ctx, args.total_view_pages))
            continue;
        const at::Tensor weights = r.mass_weights(decays[seq].item<double>(), args.mass_base);
        // added[t][h] is the sum over rows i of weights[i] * probs[h][i][t], the weighted mass
        // each slot received.
        const at::Tensor added = at::einsum("i,hit->th", {weights, probs});  // [n, H]
        // Mass rows are view pages times page_size flattened; with a first view page of 3,
        // page_size 16 and lo 13, slot 13 lands at row 61.
        const std::int64_t row0 = view_pages[seq].item<std::int64_t>() * page_size + r.lo;
        // Slots before lo get nothing, and add_ accumulates into a zeroed tensor, so mass holds
        // only what this call adds.
        mass_flat.narrow(0, row0, r.ctx - r.lo).add_(added);
    }
    return result;
}

}  // namespace vantorel::testing
