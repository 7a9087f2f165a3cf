// One step on the device: the groups' inputs go up, the model runs over the
// gathered page tables, every sampling entry gets its token in pinned host
// memory and every mass-tracking sequence folds the step's page mass into
// its running mass. One stream wait ends the step.
#include "batch.h"
#include "check.h"
#include "kernels/page_tables.h"
#include "pinned.h"
#include "sampling.h"
#include "scheduler.h"
#include "sequence.h"
#include "step_inputs.h"

#include <vantorel/synchronize.h>

#include <ATen/ops/cat.h>
#include <ATen/ops/index_select.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vantorel {

at::Tensor batch::page_tables(std::span<const entry> entries, std::uint64_t n_layers) {
    std::vector<at::Tensor> tables;
    tables.reserve(entries.size());
    std::uint64_t capacity = 0;
    for (const entry& e : entries) {
        tables.push_back(e.seq->table);
        capacity = std::max<std::uint64_t>(capacity, e.seq->lines.empty() ? 0 : e.seq->lines[0].size());
    }
    return gather_page_tables_cuda(tables, static_cast<std::int64_t>(n_layers), static_cast<std::int64_t>(capacity));
}

void batch::set_step_mass(std::span<entry> entries, const GroupBatch& group) {
    std::int64_t offset = 0;
    for (entry& e : entries) {
        const auto k = static_cast<std::int64_t>(e.seq->lines[0].size());
        // Every sequence of the group has rows, tracking or not.
        if (e.seq->tracks_mass()) e.step_mass = group.page_mass.narrow(0, offset, k);
        offset += k;
    }
}

namespace {

// The rows of one group's logits that sample, in order: the whole tensor
// when every row does (the usual decode step), else one gather.
std::optional<at::Tensor> group_rows(const std::optional<at::Tensor>& logits, std::span<const std::int64_t> rows) {
    if (rows.empty()) return std::nullopt;
    if (static_cast<std::int64_t>(rows.size()) == logits->size(0)) return *logits;
    return logits->index_select(0, rows_on_device(rows, at::kLong, logits->device()));
}

// The sampling rows of the step in entry order: decode rows, then prefill rows.
at::Tensor sampled_rows(const StepLogits& logits, std::span<const std::int64_t> decode_rows,
                        std::span<const std::int64_t> prefill_rows) {
    const std::optional<at::Tensor> decode = group_rows(logits.decode, decode_rows);
    const std::optional<at::Tensor> prefill = group_rows(logits.prefill, prefill_rows);
    if (decode && prefill) return at::cat({*decode, *prefill});
    return decode ? *decode : *prefill;
}

}  // namespace

void batch::enqueue(Model& model, std::span<const kv> kvs, device::stream stream) {
    VANTOREL_CHECK(!kvs.empty());
    const device::stream_guard on_stream(stream);
    const at::Device device = kvs[0].k_pool.device();
    const std::span<entry> all(entries);

    StepBatch step;
    if (decode) {
        step.decode = to_device(*decode, device);
        step.decode->page_tables = page_tables(all.first(n_decode), kvs.size());
    }
    if (prefill) {
        step.prefill = to_device(*prefill, device);
        step.prefill->page_tables = page_tables(all.subspan(n_decode), kvs.size());
        // Only each sequence's last row needs logits.
        const at::Tensor& cu = step.prefill->cu_seqlens_q;
        step.prefill->logit_rows = cu.narrow(0, 1, cu.size(0) - 1).to(at::kLong).sub(1);
    }

    const StepLogits logits = model.forward(step, kvs);
    if (step.decode.has_value() != logits.decode.has_value() || step.prefill.has_value() != logits.prefill.has_value())
        throw std::logic_error("launch: the model's logits do not match the step's groups");

    if (step.decode && step.decode->cu_view_pages.defined()) set_step_mass(all.first(n_decode), *step.decode);
    if (step.prefill && step.prefill->cu_view_pages.defined()) set_step_mass(all.subspan(n_decode), *step.prefill);

    std::vector<sampling_params> params;
    std::vector<std::int64_t> seeds, counters;
    std::vector<std::int64_t> decode_rows, prefill_rows;
    params.reserve(entries.size());
    seeds.reserve(2 * entries.size());
    counters.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].sample) continue;
        sequence& s = *entries[i].seq;
        if (i < n_decode)
            decode_rows.push_back(static_cast<std::int64_t>(i));
        else
            prefill_rows.push_back(static_cast<std::int64_t>(i - n_decode));
        params.push_back(s.sampling);
        // The Philox words travel as int64; the race reads their bits.
        seeds.push_back(static_cast<std::int64_t>(s.seed));
        counters.push_back(static_cast<std::int64_t>(s.draw_count));
        ++s.draw_count;
    }
    if (params.empty()) return;

    std::vector<std::int64_t> draws = std::move(seeds);
    draws.insert(draws.end(), counters.begin(), counters.end());
    const at::Tensor ids = sample_tokens(sampled_rows(logits, decode_rows, prefill_rows), params, draws);
    tokens = pinned({static_cast<std::int64_t>(params.size())}, at::kLong);
    tokens.copy_(ids, /*non_blocking=*/true);
}

task<void> scheduler::launch(batch& b) {
    b.enqueue(*model, kvs, stream);
    {
        const device::stream_guard on_stream(stream);
        for (batch::entry& e : b.entries) {
            if (!e.step_mass.defined()) continue;
            sequence& s = *e.seq;
            at::Tensor m = e.step_mass.clone();
            if (s.mass.defined()) {
                // Within a cycle the view only grows, so the old rows are a
                // prefix of the new ones.
                VANTOREL_CHECK(s.mass.size(0) <= m.size(0));
                const double f = std::pow(1.0 - s.eviction.attention_mass_decay, static_cast<double>(e.n_tokens));
                // With f = 0 the step's mass replaces the old one outright.
                if (f != 0) m.narrow(0, 0, s.mass.size(0)).add_(s.mass, f);
            }
            s.mass = m;
            if (e.ends_cycle) {
                e.host_mass = pinned(m.sizes(), at::kFloat);
                e.host_mass.copy_(m, /*non_blocking=*/true);
            }
        }
    }
    co_await vantorel::synchronize(stream);
}

}  // namespace vantorel
