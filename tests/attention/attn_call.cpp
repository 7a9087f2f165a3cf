#include "attn_call.h"

#include "kernels/paged_attention.h"
#include "kernels/paged_prefill.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace vantorel::testing {
namespace {

// Rounds up: 33 slots with page size 16 need 3 pages, and 0 slots need 0.
std::int64_t pages_for(std::int64_t slots, std::int64_t page_size) { return (slots + page_size - 1) / page_size; }

// The first slot the sequence's first row sees.
std::int64_t first_seen(std::int64_t ctx, std::int64_t rows, std::int64_t window) {
    // The rows are the context's last positions, so the first row sits at ctx - rows. For example,
    // ctx 40, rows 1 and window 8 give 39 - 8 + 1 = 32.
    const std::int64_t pos = ctx - rows;
    return window > 0 ? std::max<std::int64_t>(pos - window + 1, 0) : 0;
}

}  // namespace

attn_call::attn_call(const attn_shape& s) : shape(s) {
    const std::int64_t num_seqs = static_cast<std::int64_t>(s.seqlens_k.size());
    // A decode call has one query row per sequence, whatever q_counts says.
    std::vector<std::int32_t> rows = s.decode ? std::vector<std::int32_t>(num_seqs, 1) : s.q_counts;
    const std::int64_t P = s.page_size;

    // Line 0 is all NaN; the sequences' pages take the other lines in a
    // shuffled order.
    std::int64_t view_pages = 0, max_pages = 1;
    // max_pages keeps one spare column past the longest context, and that column stays 0, the NaN
    // line: a context of 33 with P 16 needs 3 pages and gives 4 columns.
    for (const std::int32_t ctx : s.seqlens_k) {
        view_pages += pages_for(ctx, P);
        max_pages = std::max(max_pages, pages_for(ctx, P) + 1);
    }
    // An explicit max_pages replaces the derived count, larger or smaller.
    if (s.max_pages) max_pages = *s.max_pages;
    // Rows padded to 16 bytes, as the pool rules ask, then narrowed to head_dim.
    const std::int64_t per_16 = 16 / c10::elementSize(s.dtype);
    // per_16 is 4 for float and 8 for a 2-byte type, so head_dim 66 in float gives rows of 68, and
    // head_dim 72 in half stays 72.
    const std::int64_t row = (s.head_dim + per_16 - 1) / per_16 * per_16;
    const std::int64_t padding = s.padded_pools ? per_16 : 0;
    pools = make_line_pools(view_pages + 1, P, s.n_kv_heads, row + padding, s.dtype, s.k_eq_v, s.seed);
    if (s.padded_pools) {
        // The same lines moved apart by 16 bytes of NaN, so that a kernel
        // stepping by head_dim or by heads where the pools' own token or
        // page stride belongs reads NaN.
        const std::int64_t line = pools.k.stride(0) + per_16;
        at::Tensor buffer = at::full({(view_pages + 1) * line}, NAN, at::dtype(s.dtype));
        const std::vector<std::int64_t> strides{line, pools.k.stride(1), pools.k.stride(2), 1};
        const at::Tensor k = buffer.as_strided(pools.k.sizes(), strides, 0);
        const at::Tensor v = s.k_eq_v ? k : buffer.as_strided(pools.v.sizes(), strides, pools.v.storage_offset());
        // Only the first row elements are copied; each row's extra 16-byte group stays NaN from
        // the full.
        k.narrow(3, 0, row).copy_(pools.k.narrow(3, 0, row));
        if (!s.k_eq_v) v.narrow(3, 0, row).copy_(pools.v.narrow(3, 0, row));
        pools = {buffer, k, v};
    }
    pools.k = pools.k.narrow(3, 0, s.head_dim);
    pools.v = s.k_eq_v ? pools.k : pools.v.narrow(3, 0, s.head_dim);
    if (c10::isFloatingType(s.dtype)) {
        pools.k[0].fill_(NAN);
        pools.v[0].fill_(NAN);
    }
    std::vector<std::int32_t> lines(view_pages);
    std::iota(lines.begin(), lines.end(), 1);
    // Seeding from seed keeps the shuffle reproducible while scattering a sequence's pages across
    // the pool.
    std::shuffle(lines.begin(), lines.end(), std::mt19937_64(s.seed));

    // Entries of pages wholly before the first row's window, and beyond the
    // context, name the NaN line: reading one spoils the output.
    at::Tensor tables = at::zeros({num_seqs, max_pages}, at::kInt);
    std::vector<std::int32_t> cu{0}, view_rows;
    // Row 0 is unowned, and each sequence's rows are followed by one more unowned row. For
    // contexts 20 and 40 with P 16, the sequences start at rows 1 and 4, and next_row ends at 8.
    std::int64_t next_line = 0, next_row = 1;  // one unowned mass row in front and after each sequence
    for (std::int64_t i = 0; i < num_seqs; ++i) {
        const std::int64_t ctx = s.seqlens_k[i];
        // Lines are still drawn for the skipped pages, so a window changes no other page's line.
        // With ctx 40, one row, window 8 and P 16, first_page is 32 / 16 = 2, so pages 0 and 1
        // keep the NaN line.
        const std::int64_t first_page = first_seen(ctx, rows[i], s.sliding_window) / P;
        for (std::int64_t v = 0; v < pages_for(ctx, P); ++v) {
            const std::int32_t line = lines[next_line++];
            if (v >= first_page) tables[i][v] = line;
        }
        // The slots past the context in its last line hold NaN too.
        const std::int64_t used = ctx - (pages_for(ctx, P) - 1) * P;
        if (ctx > 0 && used < P && c10::isFloatingType(s.dtype)) {
            const std::int32_t last = lines[next_line - 1];
            pools.k[last].narrow(0, used, P - used).fill_(NAN);
            pools.v[last].narrow(0, used, P - used).fill_(NAN);
        }
        // cu collects prefix sums of the rows: q_counts {3, 2} give {0, 3, 5}.
        cu.push_back(cu.back() + rows[i]);
        view_rows.push_back(static_cast<std::int32_t>(next_row));
        next_row += pages_for(ctx, P) + 1;
    }
    // The closing bound excludes the unowned row after the last sequence, so in the example the
    // bounds are {1, 4, 7} with 8 rows in all.
    view_rows.push_back(static_cast<std::int32_t>(next_row - 1));
    // Sequence 0's range then starts two rows late: {3, 4, 7} leaves it one row for its two pages.
    if (s.first_breaks_seq_mass && num_seqs > 0) view_rows[0] += 2;
    page_tables = tables;
    seqlens_k = at::tensor(s.seqlens_k, at::kInt);
    // Prefill only; decode leaves cu_seqlens_q empty, as run's decode path takes no query offsets.
    if (!s.decode) cu_seqlens_q = at::tensor(cu, at::kInt);

    std::vector<std::int32_t> layout;
    for (std::int64_t i = 0; i < num_seqs; ++i) {
        // Each sequence adds three ints, so the tensor is num_seqs by 3.
        const std::array<std::int32_t, 3> l = s.layouts.empty() ? std::array<std::int32_t, 3>{0, 0, -1} : s.layouts[i];
        layout.insert(layout.end(), l.begin(), l.end());
    }
    rope_layout = at::tensor(layout, at::kInt).view({num_seqs, 3});

    // q and then k_norm_weight draw from this one generator, so any draw added before them changes
    // both.
    at::Generator gen = at::detail::createCPUGenerator(s.seed + 1);
    const std::int64_t total_q = cu.back();
    // Drawn in double and rounded to dtype once, so the kernel and the reference see the same q.
    q = at::randn({total_q, s.n_q_heads, s.head_dim}, gen, at::dtype(at::kDouble)).to(s.dtype);
    // head_dim 64 gives 0.125; the max keeps head_dim 0 from dividing by zero.
    scale = 1.0 / std::sqrt(static_cast<double>(std::max<std::int64_t>(s.head_dim, 1)));
    // Weights fall in [0.5, 1.5), within the w <= 1.5 that bounds_of assumes.
    if (s.k_norm_weight) k_norm_weight = at::rand({s.head_dim}, gen, at::dtype(at::kDouble)).add(0.5).to(s.dtype);
    // Starts as NaN, so any entry the kernel leaves unwritten fails all_near.
    if (s.lse_capture) lse_capture = at::full({total_q, s.n_q_heads}, NAN, at::kFloat);
    if (s.mass) {
        mass = at::full({next_row, P, s.n_q_heads}, kMassSentinel, at::kFloat);
        cu_view_pages = at::tensor(view_rows, at::kInt);
        attention_mass_decay = s.decay.empty() ? at::full({num_seqs}, 0.5, at::kFloat) : at::tensor(s.decay, at::kFloat);
        reached = at::zeros({next_row * P}, at::kBool);
        for (std::int64_t i = 0; i < num_seqs; ++i) {
            const std::int64_t ctx = s.seqlens_k[i];
            // Sequences with no rows, or whose row range attn::seq_mass rejects, mark nothing, so
            // their rows must keep the sentinel.
            if (rows[i] == 0 || !attn::seq_mass(view_rows[i], view_rows[i + 1], P, ctx, next_row)) continue;
            const std::int64_t lo = first_seen(ctx, rows[i], s.sliding_window);
            // Marks slots lo to ctx - 1 of the sequence's rows. With start row 4, P 16, ctx 40 and
            // lo 32, these are flat entries 96 to 103.
            reached.narrow(0, view_rows[i] * P + lo, ctx - lo).fill_(true);
        }
        // expand makes a broadcast view, so every head reaches the same slots.
        reached = reached.view({next_row, P, 1}).expand({next_row, P, s.n_q_heads});
    }
}

at::Tensor attn_call::run(std::int64_t num_splits) const {
    // A window of 0 becomes nullopt, since attn_shape's 0 means no window; num_splits reaches only
    // the decode kernel.
    if (shape.decode)
        return attn_decode_cuda(q, pools.k, pools.v, page_tables, seqlens_k, rope_layout, shape.rope, scale,
                                shape.sliding_window > 0 ? std::optional<long>(shape.sliding_window) : std::nullopt,
                                k_norm_weight, mass, cu_view_pages, attention_mass_decay, shape.mass_base,
                                lse_capture, num_splits);
    // Dereferencing cu_seqlens_q is sound here, because the constructor sets it for every
    // non-decode call.
    return attn_prefill_cuda(q, pools.k, pools.v, page_tables, *cu_seqlens_q, seqlens_k, rope_layout, shape.rope,
                             scale, shape.sliding_window > 0 ? std::optional<long>(shape.sliding_window) : std::nullopt,
                             k_norm_weight, mass, cu_view_pages, attention_mass_decay, shape.mass_base, lse_capture);
}

attn::PagedAttnBatch attn_call::batch() const {
    return attn::paged_attn_batch(shape.decode ? "attn_decode" : "attn_prefill", q, pools.k, pools.v, page_tables,
                                  cu_seqlens_q, seqlens_k, rope_layout, shape.rope, scale,
                                  shape.sliding_window > 0 ? std::optional<long>(shape.sliding_window) : std::nullopt,
                                  k_norm_weight, mass, cu_view_pages, attention_mass_decay, shape.mass_base,
                                  lse_capture);
}

reference_attention_result attn_call::reference() const { return reference_attention(reference_args()); }

reference_attention_args attn_call::reference_args() const {
    reference_attention_args args{
        .q = q,
        .k_pool = pools.k,
        .v_pool = pools.v,
        .page_tables = page_tables,
        .cu_seqlens_q = cu_seqlens_q,
        .seqlens_k = seqlens_k,
        .rope_layout = rope_layout,
        .rope = shape.rope,
        .scale = scale,
        .sliding_window = shape.sliding_window,
        .k_norm_weight = k_norm_weight,
        .key_dtype = shape.dtype,
    };
    // The mass arguments go to the reference only when the call has mass; total_view_pages is
    // next_row.
    if (mass) {
        args.cu_view_pages = cu_view_pages;
        args.attention_mass_decay = attention_mass_decay;
        args.total_view_pages = mass->size(0);
        args.mass_base = shape.mass_base;
    }
    return args;
}

attn_bounds bounds_of(const attn_shape& shape) {
    // u is 2^-24, float's unit roundoff.
    constexpr double u = 0x1p-24;
    const double d = static_cast<double>(shape.head_dim);
    // 2.25 is 1.5 squared, the largest weight squared.
    const double w2 = shape.k_norm_weight ? 2.25 : 1.0;
    const double scale = 1.0 / std::sqrt(std::max(d, 1.0));
    const double slots = *std::max_element(shape.seqlens_k.begin(), shape.seqlens_k.end());
    // head_dim 64 with no weight gives 0.125 * 64 * 72 * 2^-24 = 576 * 2^-24, about 3.4e-5.
    const double logit = scale * d * w2 * (d + 8) * u;
    attn_bounds b{
        .logit = logit,
        .out_abs = 10 * logit + 5 * (slots + 8) * u,
        .out_rel = 0,
        .lse_abs = 2 * logit + 16 * u,
        .mass_rel = 4 * logit + 64 * u,
        .mass_abs = 4 * u,
    };
    if (shape.dtype != c10::ScalarType::Float) {
        // Half uses 2^-11; every other non-float dtype uses 2^-8.
        const double ulp = shape.dtype == c10::ScalarType::Half ? 0x1p-11 : 0x1p-8;
        // For half at head_dim 64 with no weight, this is 2 * 0.125 * 25 * 2^-11, about 0.003.
        const double flips = 2 * scale * 5 * 5 * w2 * ulp;  // a key channel one ulp off, in a few logits
        b.out_abs += 10 * flips;
        b.out_rel = ulp;
        b.lse_abs += 2 * flips;
        b.mass_rel += 4 * flips;
    }
    return b;
}

::testing::AssertionResult all_near(const at::Tensor& got, const at::Tensor& want, double abs, double rel) {
    const at::Tensor g = got.to(at::kDouble);
    const at::Tensor w = want.to(at::kDouble);
    if (g.sizes() != w.sizes()) return ::testing::AssertionFailure() << "sizes " << g.sizes() << " vs " << w.sizes();
    // A NaN on either side makes excess NaN, which gt(0) alone would pass.
    const at::Tensor excess = ((g - w).abs() - (abs + rel * w.abs())).flatten();
    // NaN counts as a failure.
    const at::Tensor bad = excess.gt(0).logical_or(excess.isnan());
    if (!bad.any().item<bool>()) return ::testing::AssertionSuccess();
    // argmax over the byte mask returns the first true index, so the message names the first
    // failing entry in flat order.
    const std::int64_t i = bad.to(at::kByte).argmax().item<std::int64_t>();
    return ::testing::AssertionFailure() << bad.sum().item<std::int64_t>() << " of " << bad.numel()
                                         << " entries off; flat entry " << i << ": got " << g.flatten()[i].item<double>()
                                         << ", want " << w.flatten()[i].item<double>() << " (bound " << abs << " + "
                                         << rel << " |want|)";
}

}  // namespace vantorel::testing
