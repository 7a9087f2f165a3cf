// One step on the device: the groups' inputs go up, the model runs over the
// gathered page tables, every sampling entry gets its token in pinned host
// memory and every mass-tracking sequence folds the step's page mass into
// its running mass. One stream wait ends the step.
#include "batch.h"
#include "check.h"
#include "device/tensor.h"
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
#include <bit>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vantorel {

namespace {

// What n elements of dtype take of the staging buffer.
std::size_t room(std::size_t n, at::ScalarType dtype) {
    return staging_buffer::footprint(static_cast<std::int64_t>(n), dtype);
}

// What the page-table gathering reads of a group's sequence tables, staged:
// each table's address and width, and the common capacity.
struct staged_tables {
    at::Tensor addresses;  // int64 [S]
    at::Tensor widths;     // int32 [S]
    std::int64_t capacity = 0;
};

std::size_t tables_footprint(std::size_t n) { return room(n, at::kLong) + room(n, at::kInt); }

staged_tables stage_tables(std::span<const batch::entry> entries, std::uint64_t n_layers, const at::Device& device,
                           staging_buffer& staging) {
    const auto n = static_cast<std::int64_t>(entries.size());
    staged_tables t{staging.take({n}, at::kLong), staging.take({n}, at::kInt)};
    auto* address = t.addresses.data_ptr<std::int64_t>();
    auto* width = t.widths.data_ptr<std::int32_t>();
    std::uint64_t capacity = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const sequence& s = *entries[i].seq;
        check_page_table(s.table, device, static_cast<std::int64_t>(n_layers));
        address[i] = std::bit_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(s.table.const_data_ptr()));
        width[i] = static_cast<std::int32_t>(s.table.size(1));
        capacity = std::max<std::uint64_t>(capacity, s.lines.empty() ? 0 : s.lines[0].size());
    }
    t.capacity = static_cast<std::int64_t>(capacity);
    return t;
}

// int32 [n_layers, S, capacity] from the staged words, once uploaded: a
// sequence wider than the longest line list contributes only its first
// columns, a narrower one is padded.
at::Tensor gathered(const staged_tables& t, std::uint64_t n_layers, const staging_buffer& staging) {
    return gather_page_tables_cuda(staging.on_device(t.addresses), staging.on_device(t.widths),
                                   static_cast<std::int64_t>(n_layers), t.capacity);
}

at::Tensor stage_values(std::span<const std::int64_t> values, staging_buffer& staging) {
    at::Tensor t = staging.take({static_cast<std::int64_t>(values.size())}, at::kLong);
    std::ranges::copy(values, t.data_ptr<std::int64_t>());
    return t;
}

// The rows of one group's logits that sample, in order: the whole tensor
// when every row does (the usual decode step), else one gather by the
// staged row indices.
std::optional<at::Tensor> group_rows(const std::optional<at::Tensor>& logits, std::span<const std::int64_t> rows,
                                     const at::Tensor& indices) {
    if (rows.empty()) return std::nullopt;
    if (static_cast<std::int64_t>(rows.size()) == logits->size(0)) return *logits;
    return logits->index_select(0, indices);
}

}  // namespace

void batch::set_step_mass(std::span<entry> entries, const GroupBatch& group) {
    std::int64_t offset = 0;
    for (entry& e : entries) {
        const auto k = static_cast<std::int64_t>(e.seq->lines[0].size());
        // Every sequence of the group has rows, tracking or not.
        if (e.seq->tracks_mass()) e.step_mass = group.page_mass.narrow(0, offset, k);
        offset += k;
    }
}

std::size_t batch::launch_footprint() const {
    const std::size_t n_prefill = entries.size() - n_decode;
    std::size_t decode_samples = 0, prefill_samples = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].sample) ++(i < n_decode ? decode_samples : prefill_samples);
    const std::size_t n = decode_samples + prefill_samples;
    std::size_t bytes = 0;
    if (n_decode > 0) bytes += tables_footprint(n_decode);
    if (n_prefill > 0) bytes += tables_footprint(n_prefill) + room(n_prefill, at::kLong);  // with the logit rows
    if (n > 0)  // the rows (with room for the tokens) and their indices in each group
        bytes += sampling_rows::footprint(n) + room(decode_samples, at::kLong) + room(prefill_samples, at::kLong);
    return bytes;
}

void batch::enqueue(Model& model, std::span<const kv> kvs, device::stream stream) {
    VANTOREL_CHECK(!kvs.empty() && staging.has_value());
    const device::stream_guard on_stream(stream);
    const at::Device device = kvs[0].k_pool.device();
    const std::span<entry> all(entries);
    staging_buffer& in = *staging;

    // Everything the device reads is staged before the buffer's one copy up.
    std::optional<staged_tables> decode_tables, prefill_tables;
    at::Tensor logit_rows;
    if (decode) decode_tables = stage_tables(all.first(n_decode), kvs.size(), device, in);
    if (prefill) {
        prefill_tables = stage_tables(all.subspan(n_decode), kvs.size(), device, in);
        // Only each sequence's last row needs logits.
        const at::Tensor& cu = prefill->cu_seqlens_q;
        const std::int32_t* sums = cu.const_data_ptr<std::int32_t>();
        logit_rows = in.take({cu.size(0) - 1}, at::kLong);
        std::int64_t* row = logit_rows.data_ptr<std::int64_t>();
        for (std::int64_t i = 0; i + 1 < cu.size(0); ++i) row[i] = std::int64_t{sums[i + 1]} - 1;
    }

    std::vector<sampling_params> params;
    std::vector<std::int64_t> draws, counters, decode_rows, prefill_rows;
    params.reserve(entries.size());
    draws.reserve(2 * entries.size());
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
        draws.push_back(static_cast<std::int64_t>(s.seed));
        counters.push_back(static_cast<std::int64_t>(s.draw_count));
        ++s.draw_count;
    }
    draws.insert(draws.end(), counters.begin(), counters.end());  // every seed, then every counter
    std::optional<sampling_rows> rows;
    at::Tensor decode_index, prefill_index;
    if (!params.empty()) {
        rows = sampling_rows::stage(params, draws, in);
        decode_index = stage_values(decode_rows, in);
        prefill_index = stage_values(prefill_rows, in);
    }
    in.upload(device);

    StepBatch step;
    if (decode) {
        step.decode = to_device(*decode, in);
        step.decode->page_tables = gathered(*decode_tables, kvs.size(), in);
    }
    if (prefill) {
        step.prefill = to_device(*prefill, in);
        step.prefill->page_tables = gathered(*prefill_tables, kvs.size(), in);
        step.prefill->logit_rows = in.on_device(logit_rows);
    }

    const StepLogits logits = model.forward(step, kvs);
    if (step.decode.has_value() != logits.decode.has_value() || step.prefill.has_value() != logits.prefill.has_value())
        throw std::logic_error("launch: the model's logits do not match the step's groups");

    if (step.decode && step.decode->cu_view_pages.defined()) set_step_mass(all.first(n_decode), *step.decode);
    if (step.prefill && step.prefill->cu_view_pages.defined()) set_step_mass(all.subspan(n_decode), *step.prefill);
    if (params.empty()) return;

    // The sampling rows in entry order: decode rows, then prefill rows.
    const std::optional<at::Tensor> d = group_rows(logits.decode, decode_rows, in.on_device(decode_index));
    const std::optional<at::Tensor> p = group_rows(logits.prefill, prefill_rows, in.on_device(prefill_index));
    sample_tokens_to_host(d && p ? at::cat({*d, *p}) : d ? *d : *p, *rows, in);
    sampling = std::move(rows);
    tokens = sampling->race;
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
                device::copy_to_host(m, e.host_mass);
            }
        }
    }
    co_await vantorel::synchronize(stream);
    if (b.sampling) take_tokens(*b.sampling);
}

}  // namespace vantorel
