/*
 * Builds a paged-attention test case and checks a model against a reference, step by step. The
 * constructor sizes each sequence from the schedule, draws its tokens, fills one NaN-initialised
 * line pool per layer and hands each sequence its own shuffled lines. `batch` turns one step into
 * prefill and decode groups from each sequence's `cached` count. `run` forwards every step,
 * advances `cached`, recomputes the touched sequences with the reference, and measures logits,
 * page mass, captures and every pool element. Because `run` advances `cached`, each step's batch
 * depends on all earlier steps having run first.
 */
#include "paged_fixture.h"

#include "reference_attention.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vantorel::testing {
namespace {

// int32 for tables and lengths, int64 for token ids, positions and indices.
const at::TensorOptions i32 = at::dtype(at::kInt);
const at::TensorOptions i64 = at::dtype(at::kLong);

// Keeps the worse of two measures; a NaN is the worst and stays.
void keep_larger(double& worst, double value) {
    // Once `worst` is NaN it never changes, and a NaN value replaces any number; worst 0.1, then
    // NaN gives NaN, and a later 5 leaves NaN.
    if (!std::isnan(worst) && (std::isnan(value) || value > worst)) worst = value;
}
// Mirror of `keep_larger` for measures where smaller is worse, such as cosine similarity.
void keep_smaller(double& worst, double value) {
    if (!std::isnan(worst) && (std::isnan(value) || value < worst)) worst = value;
}

// Largest |actual - expected| relative to the largest |expected|.
double relative_error(const at::Tensor& actual, const at::Tensor& expected) {
    // An empty comparison counts as exact. With expected max |4| and largest difference 0.2 the
    // result is 0.05; an all-zero expected divides by 1, giving the absolute error.
    if (expected.numel() == 0) return 0;
    const double scale = expected.abs().max().item<double>();
    return (actual - expected).abs().max().item<double>() / (scale > 0 ? scale : 1);
}

// One group's rows: (sequence, tokens it forwards).
using group_rows = std::vector<std::pair<std::size_t, std::int64_t>>;

// One row per prefill chunk, forwarding the chunk's token count.
group_rows prefill_rows(const paged_step& step) {
    group_rows rows;
    for (const paged_chunk& c : step.prefill) rows.emplace_back(c.sequence, c.tokens);
    return rows;
}

// Each decoding sequence forwards exactly one token.
group_rows decode_rows(const paged_step& step) {
    group_rows rows;
    for (const std::size_t s : step.decode) rows.emplace_back(s, 1);
    return rows;
}

// The decode rows whose logits decode_row_subset asks for, in their order.
std::vector<std::int64_t> subset_of_decode_rows(std::int64_t rows) {
    std::vector<std::int64_t> subset;
    // Counts down from the last row and stops before row 0 when there are several rows: 3 rows
    // give {2, 1}, while a single row keeps {0}.
    for (std::int64_t r = rows - 1; r >= std::min<std::int64_t>(1, rows - 1); --r) subset.push_back(r);
    return subset;
}

}  // namespace

// Sequence 0 gets 21+5+1 = 27 tokens, sequence 1 gets 3 and sequence 2 gets 18; the steps are
// prefill only, mixed chunk and decode, then decode only.
std::vector<paged_step> three_step_schedule() {
    return {
        {.prefill = {{0, 21}, {1, 1}, {2, 16}}},
        {.prefill = {{0, 5}}, .decode = {1, 2}},
        {.decode = {0, 1, 2}},
    };
}

paged_fixture::paged_fixture(std::vector<kv_layer> layers, std::vector<paged_step> schedule,
                             paged_fixture_options options)
    : layers_(std::move(layers)), schedule_(std::move(schedule)), options_(std::move(options)) {
    // Total tokens per sequence over the whole schedule; an index never scheduled below the
    // highest one still gets a sequence of length 0.
    std::vector<std::int64_t> lengths;
    auto add = [&](std::size_t s, std::int64_t n) {
        if (s >= lengths.size()) lengths.resize(s + 1, 0);
        lengths[s] += n;
    };
    for (const paged_step& step : schedule_) {
        for (const paged_chunk& c : step.prefill) add(c.sequence, c.tokens);
        for (const std::size_t s : step.decode) add(s, 1);
    }
    // Decays are either absent or given for every sequence, indexed by sequence.
    if (!options_.decays.empty() && options_.decays.size() != lengths.size())
        throw std::invalid_argument("paged_fixture: one decay per sequence");

    const std::int64_t page = options_.page_size;
    at::Generator gen = at::detail::createCPUGenerator(options_.seed);
    std::int64_t lines_needed = 1;  // line 0 stays unused
    for (const std::int64_t n : lengths) {
        sequence s;
        const at::Tensor ids = at::randint(options_.vocab_size, {n}, gen, i64);
        s.tokens.assign(ids.data_ptr<std::int64_t>(), ids.data_ptr<std::int64_t>() + n);
        // With page 16 and 27 tokens: ceil gives 2 pages, plus 1 ahead, so 3 view pages.
        s.view_pages = (n + page - 1) / page + 1;  // one page reserved ahead
        s.lines.resize(layers_.size());
        lines_needed += s.view_pages;
        sequences_.push_back(std::move(s));
    }
    // Two lines beyond all sequences' views stay unheld, so a write there shows up as misplaced.
    const std::int64_t num_lines = lines_needed + 2;  // and two nobody holds

    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const kv_layer& layer = layers_[l];
        line_pools p = make_line_pools(num_lines, page, layer.n_kv_heads, layer.head_dim, options_.dtype,
                                       layer.k_eq_v, options_.seed + l);
        // NaN marks every element no token wrote; `run`'s final check compares NaN positions to
        // find stray or missing writes.
        p.buffer.fill_(std::numeric_limits<double>::quiet_NaN());
        buffers_.push_back(p.buffer);
        pools_.push_back({p.k, p.v});

        // A permutation of 1..num_lines-1, drawn anew per layer, so every view page in a layer
        // gets a distinct line and line placement differs between layers.
        const at::Tensor shuffled = at::randperm(num_lines - 1, gen, i64) + 1;
        std::int64_t next = 0;
        for (sequence& s : sequences_)
            for (std::int64_t i = 0; i < s.view_pages; ++i)
                s.lines[l].push_back(static_cast<std::int32_t>(shuffled[next++].item<std::int64_t>()));
    }
}

// Reads each sequence's current `cached`, so a step's batch is only correct before `run` advances
// past that step.
StepBatch paged_fixture::batch(const paged_step& step) const {
    const std::int64_t n_layers = static_cast<std::int64_t>(layers_.size());
    auto group = [&](const group_rows& rows, bool prefill) {
        const auto num_seqs = static_cast<std::int64_t>(rows.size());
        // Tables are as wide as the widest view in the group; shorter rows keep zeros past their
        // own lines.
        std::int64_t capacity = 0;
        for (const auto& [s, n] : rows) capacity = std::max(capacity, sequences_[s].view_pages);

        std::vector<std::int64_t> token_ids, positions, logit_rows;
        std::vector<std::int32_t> cu_q{0}, seqlens_k, layout, cu_pages{0};
        std::vector<float> decays;
        at::Tensor tables = at::zeros({n_layers, num_seqs, capacity}, i32);
        for (std::int64_t i = 0; i < num_seqs; ++i) {
            const auto& [s, n] = rows[static_cast<std::size_t>(i)];
            const sequence& seq = sequences_[s];
            for (std::int64_t j = 0; j < n; ++j) {
                token_ids.push_back(seq.tokens[static_cast<std::size_t>(seq.cached + j)]);
                positions.push_back(seq.cached + j);
                // Logit rows index the group's flattened tokens via the running `cu_q` offset;
                // only each sequence's last token unless every prefill row is wanted.
                if (options_.every_prefill_row || j == n - 1) logit_rows.push_back(cu_q.back() + j);
            }
            cu_q.push_back(static_cast<std::int32_t>(cu_q.back() + n));
            seqlens_k.push_back(static_cast<std::int32_t>(seq.cached + n));
            layout.insert(layout.end(), {0, 0, -1});
            // Prefix sums of view pages locate each sequence's slice of `page_mass`.
            cu_pages.push_back(static_cast<std::int32_t>(cu_pages.back() + seq.view_pages));
            if (!options_.decays.empty()) decays.push_back(options_.decays[s]);
            for (std::int64_t l = 0; l < n_layers; ++l) {
                const auto& lines = seq.lines[static_cast<std::size_t>(l)];
                tables[l][i].narrow(0, 0, static_cast<std::int64_t>(lines.size())).copy_(at::tensor(lines, i32));
            }
        }

        GroupBatch g;
        g.token_ids = at::tensor(token_ids, i64);
        g.positions = at::tensor(positions, i64);
        g.page_tables = tables;
        (prefill ? g.prefill_seqlens_k : g.decode_seqlens_k) = at::tensor(seqlens_k, i32);
        g.rope_layout = at::tensor(layout, i32).view({num_seqs, 3});
        if (prefill) {
            g.cu_seqlens_q = at::tensor(cu_q, i32);
            // With every prefill row requested, `logit_rows` stays unset.
            if (!options_.every_prefill_row) g.logit_rows = at::tensor(logit_rows, i64);
        } else if (options_.decode_row_subset) {
            g.logit_rows = at::tensor(subset_of_decode_rows(num_seqs), i64);
        }
        // Page-mass inputs exist only when decays are configured; `page_mass` starts at zero and
        // is read back in `run`.
        if (!decays.empty()) {
            g.cu_view_pages = at::tensor(cu_pages, i32);
            g.page_mass = at::zeros({cu_pages.back()}, at::kFloat);
            g.attention_mass_decay = at::tensor(decays, at::kFloat);
        }
        return g;
    };
    StepBatch b;
    if (!step.prefill.empty()) b.prefill = group(prefill_rows(step), true);
    if (!step.decode.empty()) b.decode = group(decode_rows(step), false);
    return b;
}

// Wraps a `reference_model` into callables, binding `relevance` for the page-mass reference.
std::vector<step_check> paged_fixture::run(Model& model, const reference_model& reference,
                                           const std::vector<std::int64_t>& relevance, double argmax_margin) {
    return run(model,
               reference_fns{
                   .pass = [&](std::span<const std::int64_t> tokens) { return run_reference(reference, tokens); },
                   .page_mass =
                       [&](const reference_pass& pass, std::int64_t first_row, std::int64_t rows, double decay,
                           std::int64_t page_size, std::int64_t view_pages) {
                           return reference_page_mass(reference, pass, relevance, first_row, rows, decay, page_size,
                                                      view_pages);
                       },
               },
               argmax_margin);
}

std::vector<step_check> paged_fixture::run(Model& model, const reference_fns& reference, double argmax_margin) {
    const std::int64_t page = options_.page_size;
    // Each sequence's most recent reference pass; refreshed only for sequences the step touches.
    std::vector<reference_pass> latest(sequences_.size());
    std::vector<step_check> checks;
    for (const paged_step& step : schedule_) {
        const StepBatch inputs = batch(step);
        // Forward runs on the batch built from the pre-step `cached` counts.
        const StepLogits logits = model.forward(inputs, pools_);
        step_check c;
        c.groups_match = logits.prefill.has_value() == inputs.prefill.has_value() &&
                         logits.decode.has_value() == inputs.decode.has_value();

        // Forward the step's tokens, then recompute each of its sequences.
        const std::vector<sequence> before = sequences_;
        for (const paged_chunk& chunk : step.prefill) sequences_[chunk.sequence].cached += chunk.tokens;
        for (const std::size_t s : step.decode) sequences_[s].cached += 1;
        // The reference recomputes the whole prefix up to the new `cached`.
        for (const auto& rows : {prefill_rows(step), decode_rows(step)})
            for (const auto& [s, n] : rows)
                latest[s] =
                    reference.pass(std::span(sequences_[s].tokens).first(static_cast<std::size_t>(sequences_[s].cached)));

        auto check_group = [&](const group_rows& rows, const std::optional<GroupBatch>& group,
                               const std::optional<at::Tensor>& actual, bool prefill) {
            if (!group || !actual) return;
            std::vector<at::Tensor> expected;
            std::int64_t mass_offset = 0;
            for (const auto& [s, n] : rows) {
                const std::int64_t first = before[s].cached;
                // Without every prefill row, first 21 and n 5 give from 25 and one expected row.
                const std::int64_t from = prefill && options_.every_prefill_row ? first : first + n - 1;
                expected.push_back(latest[s].logits.narrow(0, from, first + n - from));
                if (group->page_mass.defined()) {
                    const std::int64_t view_pages = sequences_[s].view_pages;
                    const at::Tensor want =
                        reference.page_mass(latest[s], first, n, options_.decays[s], page, view_pages);
                    keep_larger(c.mass_error,
                                relative_error(group->page_mass.narrow(0, mass_offset, view_pages).to(at::kDouble),
                                               want));
                    // Mass slices follow the rows' order, matching `cu_view_pages`.
                    mass_offset += view_pages;
                }
            }
            at::Tensor want = at::cat(expected);
            // Selects the same rows, in the same order, that `batch` asked for.
            if (!prefill && options_.decode_row_subset)
                want = want.index_select(0, at::tensor(subset_of_decode_rows(want.size(0)), i64));
            const at::Tensor got = actual->to(at::kCPU).to(at::kDouble);
            // A shape mismatch marks the groups as mismatched and skips the numeric measures.
            if (got.sizes() != want.sizes()) {
                c.groups_match = false;
                return;
            }
            keep_larger(c.logits_error, relative_error(got, want));
            keep_smaller(c.min_cosine, at::cosine_similarity(got, want, 1).min().item<double>());
            // A row counts for argmax only when its top-two gap beats the margin times its largest
            // magnitude: top 10 and 9.5, margin 0.01, gap 0.5 exceeds 0.1.
            const auto top = want.topk(2, 1);
            const at::Tensor margin = std::get<0>(top).select(1, 0) - std::get<0>(top).select(1, 1);
            const at::Tensor clear = margin > argmax_margin * std::get<0>(want.abs().max(1));
            c.argmax_checked += clear.sum().item<std::int64_t>();
            c.argmax_differs +=
                clear.logical_and(got.argmax(1) != std::get<1>(top).select(1, 0)).sum().item<std::int64_t>();
        };
        check_group(prefill_rows(step), inputs.prefill, logits.prefill, true);
        check_group(decode_rows(step), inputs.decode, logits.decode, false);

        if (options_.captures) {
            // A capture must match the reference exactly where one is expected
            // and be absent everywhere else, one layer beyond each end included.
            auto compare = [&](const at::Tensor& actual, const at::Tensor& expected, c10::ScalarType dtype,
                               double& error) {
                if (!actual.defined() || actual.sizes() != expected.sizes() || actual.scalar_type() != dtype)
                    ++c.captures_wrong;
                else
                    keep_larger(error, relative_error(actual.to(at::kCPU).to(at::kDouble), expected));
            };
            const auto n_layers = static_cast<std::int64_t>(layers_.size());
            for (const bool prefill : {true, false}) {
                const bool present = (prefill ? inputs.prefill : inputs.decode).has_value();
                // Layers -1 and n_layers lie outside the model and must never yield a capture.
                for (std::int64_t l = -1; l <= n_layers; ++l) {
                    const at::Tensor q = model.captured_q(prefill, l);
                    const at::Tensor lse = model.captured_lse(prefill, l);
                    // Each defined tensor where no capture is expected counts as one wrong
                    // capture.
                    if (!present || !options_.captures->contains(l)) {
                        c.captures_wrong += q.defined() + lse.defined();
                        continue;
                    }
                    std::vector<at::Tensor> want_q, want_lse;
                    for (const auto& [s, n] : prefill ? prefill_rows(step) : decode_rows(step)) {
                        const auto layer = static_cast<std::size_t>(l);
                        // Rows of this step's tokens only: positions `before.cached` up to n
                        // further.
                        want_q.push_back(latest[s].queries[layer].narrow(0, before[s].cached, n));
                        want_lse.push_back(latest[s].lse[layer].narrow(0, before[s].cached, n));
                    }
                    compare(q, at::cat(want_q), options_.dtype, c.q_capture_error);
                    compare(lse, at::cat(want_lse), at::kFloat, c.lse_capture_error);
                }
            }
        }

        // Every pool element: the reference's key or value where a token was
        // written, NaN everywhere else.
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            // The whole backing buffer is compared, so a write anywhere outside the key and value
            // views is also caught.
            const at::Tensor actual = buffers_[l].to(at::kDouble);
            const at::Tensor expected = at::full_like(actual, std::numeric_limits<double>::quiet_NaN());
            auto view = [&](const at::Tensor& pool) {
                // Views over `expected` with the pools' own sizes, strides and offset, so
                // reference values land where the model's writes should.
                return expected.as_strided(pool.sizes(), pool.strides(), pool.storage_offset());
            };
            const at::Tensor k = view(pools_[l].k_pool);
            const at::Tensor v = view(pools_[l].v_pool);
            for (std::size_t s = 0; s < sequences_.size(); ++s) {
                const std::int64_t n = sequences_[s].cached;
                if (n == 0) continue;
                // Token t goes to line `lines[t / page]` at slot `t % page`; with page 16, token
                // 20 lands in the second line, slot 4.
                const at::Tensor slots = at::arange(n, i64);
                const at::Tensor lines =
                    at::tensor(sequences_[s].lines[l], i64).index_select(0, at::floor_divide(slots, page));
                const at::Tensor at_slot = at::remainder(slots, page);
                v.index_put_({lines, at_slot}, latest[s].values[l].narrow(0, 0, n));
                // Keys are written after values, so where the two views overlap the keys decide
                // the expected content.
                k.index_put_({lines, at_slot}, latest[s].keys[l].narrow(0, 0, n));
            }
            const at::Tensor written = expected.isnan().logical_not();
            // Counts elements written where nothing was expected, or left NaN where a token should
            // be.
            c.kv_misplaced += (actual.isnan() != expected.isnan()).sum().item<std::int64_t>();
            // Error is measured only over elements the reference expects written.
            keep_larger(c.kv_error, relative_error(actual.masked_select(written), expected.masked_select(written)));
        }
        checks.push_back(c);
    }
    return checks;
}

}  // namespace vantorel::testing
