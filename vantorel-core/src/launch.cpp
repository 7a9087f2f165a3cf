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
#include <cmath>
#include <optional>
#include <stdexcept>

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
        sequence& s = *entries[i].seq;
        const sequence::table_words words = s.staged_table(device, static_cast<std::int64_t>(n_layers));
        address[i] = words.address;
        width[i] = words.width;
        capacity = std::max<std::uint64_t>(capacity, s.lines.empty() ? 0 : s.lines[0].size());
    }
    t.capacity = static_cast<std::int64_t>(capacity);
    return t;
}

// The gathered int32 [n_layers, S, capacity] table's bytes.
std::size_t gathered_footprint(const staged_tables& t, std::uint64_t n_layers) {
    return staging_buffer::footprint(static_cast<std::int64_t>(n_layers) * t.addresses.numel() * t.capacity, at::kInt);
}

// int32 [n_layers, S, capacity] from the staged words, once uploaded, in the
// staging buffer's device room: a sequence wider than the longest line list
// contributes only its first columns, a narrower one is padded.
at::Tensor gathered(const staged_tables& t, std::uint64_t n_layers, staging_buffer& staging) {
    const auto layers = static_cast<std::int64_t>(n_layers);
    at::Tensor out = staging.take_on_device({layers, t.addresses.numel(), t.capacity}, at::kInt);
    gather_page_tables_cuda(staging.on_device(t.addresses), staging.on_device(t.widths), layers, t.capacity, out);
    return out;
}

// The rows of one group's logits that sample, in order: the whole tensor
// when every entry does (the usual decode step), else one gather by the
// staged row indices.
std::optional<at::Tensor> group_rows(const std::optional<at::Tensor>& logits, std::size_t entries,
                                     std::size_t samples, const at::Tensor& indices, const staging_buffer& staging) {
    if (samples == 0) return std::nullopt;
    if (logits->size(0) != static_cast<std::int64_t>(entries))
        throw std::logic_error("launch: the model's logits do not match the step's groups");
    if (samples == entries) return *logits;
    return logits->index_select(0, staging.on_device(indices));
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

batch::sample_counts batch::count_samples() const {
    // Two branch-free passes: this runs twice a step over every entry.
    sample_counts c;
    const std::size_t decode_end = std::min<std::size_t>(n_decode, entries.size());
    for (std::size_t i = 0; i < decode_end; ++i) c.decode += entries[i].sample;
    for (std::size_t i = decode_end; i < entries.size(); ++i) c.prefill += entries[i].sample;
    return c;
}

std::size_t batch::launch_footprint() const {
    const std::size_t n_prefill = entries.size() - n_decode;
    const sample_counts samples = count_samples();
    const std::size_t n = samples.decode + samples.prefill;
    std::size_t bytes = 0;
    if (n_decode > 0) bytes += tables_footprint(n_decode);
    if (n_prefill > 0) bytes += tables_footprint(n_prefill) + room(n_prefill, at::kLong);  // with the logit rows
    if (n > 0) bytes += sampling_rows::footprint(n);  // the rows, with room for the tokens
    // The row indices of a group that samples only some of its entries.
    if (samples.decode > 0 && samples.decode < n_decode) bytes += room(samples.decode, at::kLong);
    if (samples.prefill > 0 && samples.prefill < n_prefill) bytes += room(samples.prefill, at::kLong);
    return bytes;
}

void batch::enqueue(Model& model, std::span<const kv> kvs, device::stream stream, std::int64_t vocab_size,
                    const at::Tensor& device_spare) {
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

    const sample_counts samples = count_samples();
    const std::size_t n = samples.decode + samples.prefill;
    const std::size_t n_prefill = entries.size() - n_decode;
    const bool decode_subset = samples.decode > 0 && samples.decode < n_decode;
    const bool prefill_subset = samples.prefill > 0 && samples.prefill < n_prefill;
    at::Tensor decode_index, prefill_index;
    if (decode_subset) decode_index = in.take({static_cast<std::int64_t>(samples.decode)}, at::kLong);
    if (prefill_subset) prefill_index = in.take({static_cast<std::int64_t>(samples.prefill)}, at::kLong);
    std::int64_t* decode_row = decode_subset ? decode_index.data_ptr<std::int64_t>() : nullptr;
    std::int64_t* prefill_row = prefill_subset ? prefill_index.data_ptr<std::int64_t>() : nullptr;
    std::optional<sampling_rows_builder> rows_in;
    if (n > 0) rows_in.emplace(n, in);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].sample) continue;
        sequence& s = *entries[i].seq;
        if (i < n_decode && decode_row)
            *decode_row++ = static_cast<std::int64_t>(i);
        else if (i >= n_decode && prefill_row)
            *prefill_row++ = static_cast<std::int64_t>(i - n_decode);
        rows_in->add(s.sampling, s.seed, s.draw_count);
        ++s.draw_count;
    }
    std::optional<sampling_rows> rows;
    if (rows_in) rows = rows_in->finish();
    std::size_t device_room = 0;  // the gathered tables
    if (decode_tables) device_room += gathered_footprint(*decode_tables, kvs.size());
    if (prefill_tables) device_room += gathered_footprint(*prefill_tables, kvs.size());
    in.upload(device, device_spare, device_room);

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
    if (!rows) return;

    // The sampling rows in entry order: decode rows, then prefill rows.
    const std::optional<at::Tensor> d = group_rows(logits.decode, n_decode, samples.decode, decode_index, in);
    const std::optional<at::Tensor> p = group_rows(logits.prefill, n_prefill, samples.prefill, prefill_index, in);
    sample_tokens_to_host(d && p ? at::cat({*d, *p}) : d ? *d : *p, *rows, in, vocab_size);
    sampling = std::move(rows);
    tokens = sampling->tokens;
}

task<void> scheduler::launch(batch& b) {
    b.enqueue(*model, kvs, stream, vocab_size, staging_device_memory);
    staging_device_memory = b.staging->device_memory();
    // Only a group with mass rows gave its entries step masses.
    const bool masses =
        (b.decode && b.decode->cu_view_pages.defined()) || (b.prefill && b.prefill->cu_view_pages.defined());
    if (masses) {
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
