/*
 * Builds one step's batch. build_batch waits until the active list has a sequence, then takes a
 * decode entry for each sequence with exactly one pending token and prefill chunks from those with
 * more, within prefill_tokens_per_step. It tracks each group's shape as entries are added, sizes
 * one staging buffer from both groups' footprints plus the launch footprint, and fills each
 * group's host inputs from it with make_group. group_footprint and make_group take the same
 * tensors in the same kinds, so the buffer is exactly large enough.
 */
#include "batch.h"

#include "check.h"
#include "format.h"
#include "pinned.h"
#include "scheduler.h"
#include "sequence.h"

#include <algorithm>
#include <stdexcept>

namespace vantorel {

void batch::group_shape::add(const entry& e) {
    tokens += static_cast<std::int64_t>(e.n_tokens);
    tracks_mass |= e.seq->tracks_mass();
}

batch::group_shape batch::shape_of(std::span<const entry> entries) {
    group_shape shape;
    for (const entry& e : entries) shape.add(e);
    return shape;
}

// Example: a prefill group of 2 entries with 5 tokens and no mass tracking takes two int64 tensors
// of 5, one int32 of 6, one of 2 and one of 3.
std::size_t batch::group_footprint(std::size_t entries, group_shape shape, bool prefill) {
    const std::int64_t T = shape.tokens;
    const auto S = static_cast<std::int64_t>(entries);
    using f = staging_buffer;
    std::size_t bytes = 2 * f::footprint(T, at::kLong) + f::footprint(3 * S, at::kInt) + f::footprint(S, at::kInt);
    if (prefill) bytes += f::footprint(S + 1, at::kInt);
    if (shape.tracks_mass) bytes += f::footprint(S + 1, at::kInt) + f::footprint(S, at::kFloat);
    return bytes;
}

GroupBatch batch::make_group(std::span<const entry> entries, std::uint64_t page_size, bool prefill) {
    const group_shape shape = shape_of(entries);
    staging_buffer staging(group_footprint(entries.size(), shape, prefill));
    // The views keep the buffer's memory.
    return make_group(entries, shape, page_size, prefill, staging);
}

GroupBatch batch::make_group(std::span<const entry> entries, group_shape shape, std::uint64_t page_size,
                             bool prefill, staging_buffer& staging) {
    const std::int64_t T = shape.tokens;
    const auto S = static_cast<std::int64_t>(entries.size());

    GroupBatch g;
    g.token_ids = staging.take({T}, at::kLong);
    g.positions = staging.take({T}, at::kLong);
    g.rope_layout = staging.take({S, 3}, at::kInt);
    at::Tensor lengths = staging.take({S}, at::kInt);
    std::int64_t* token_ids = g.token_ids.data_ptr<std::int64_t>();
    std::int64_t* positions = g.positions.data_ptr<std::int64_t>();
    std::int32_t* layout = g.rope_layout.data_ptr<std::int32_t>();
    std::int32_t* length = lengths.data_ptr<std::int32_t>();
    // Stays null for decode, so the cumulative query lengths are written only for prefill; the
    // lengths tensor serves as either group's key lengths.
    std::int32_t* sums = nullptr;
    if (prefill) {
        g.cu_seqlens_q = staging.take({S + 1}, at::kInt);
        g.prefill_seqlens_k = lengths;
        sums = g.cu_seqlens_q.data_ptr<std::int32_t>();
        sums[0] = 0;
    } else {
        g.decode_seqlens_k = lengths;
    }

    // r counts token rows across all entries, so each entry's tokens follow the previous entry's.
    std::int64_t r = 0;
    for (std::int64_t i = 0; i < S; ++i) {
        const entry& e = entries[i];
        const sequence& s = *e.seq;
        VANTOREL_CHECK(e.n_tokens <= s.pending.size());
        const std::uint64_t c = s.tokens_in_cache(page_size);
        // Positions continue after the tokens already in cache: with c = 32 and 3 tokens, the
        // positions are 32, 33, 34, the length is 35, and sums[i + 1] is the running row count.
        for (std::uint64_t k = 0; k < e.n_tokens; ++k, ++r) {
            token_ids[r] = s.pending[k];
            positions[r] = static_cast<std::int64_t>(c + k);
        }
        // Stored as 32-bit values: the low 32 bits of the counts.
        length[i] = static_cast<std::int32_t>(c + e.n_tokens);
        if (sums) sums[i + 1] = static_cast<std::int32_t>(r);
        layout[3 * i] = 0;
        layout[3 * i + 1] = 0;
        layout[3 * i + 2] = -1;
    }
    VANTOREL_CHECK(r == T);  // the shape the caller gave

    if (shape.tracks_mass) {
        // Every sequence of the group has mass rows, tracking or not.
        g.cu_view_pages = staging.take({S + 1}, at::kInt);
        g.attention_mass_decay = staging.take({S}, at::kFloat);
        std::int32_t* pages = g.cu_view_pages.data_ptr<std::int32_t>();
        float* decay = g.attention_mass_decay.data_ptr<float>();
        pages[0] = 0;
        for (std::int64_t i = 0; i < S; ++i) {
            const entry& e = entries[i];
            const sequence& s = *e.seq;
            // Layer 0's line list gives the view pages; a sequence with no lines counts 0.
            const std::uint64_t view_pages = s.lines.empty() ? 0 : s.lines[0].size();
            // The kernels add mass only inside a sequence's own rows when its
            // rows cover every key the step's queries see; a violation would
            // write into another sequence's rows.
            const std::uint64_t keys = s.tokens_in_cache(page_size) + e.n_tokens;
            // Example: with page_size 16, 2 view pages cover 32 keys, so 30 cached tokens plus 3
            // new ones (33 keys) throw.
            if (view_pages * page_size < keys)
                throw std::logic_error(format("batch: request {} holds {} view pages for {} keys", s.request_id,
                                              view_pages, keys));
            // cu_view_pages is a running sum: entry i's pages span pages[i] to pages[i + 1].
            pages[i + 1] = static_cast<std::int32_t>(static_cast<std::uint64_t>(pages[i]) + view_pages);
            decay[i] = static_cast<float>(s.eviction.attention_mass_decay);
        }
    }
    return g;
}

task<batch> scheduler::build_batch() {
    // Admission signals work_available and resets it, so a new one is made when none is pending;
    // the loop checks active again after each wake.
    while (active.empty()) {
        if (!work_available) work_available.emplace();
        // Returns at once when admission has already signalled it.
        co_await *work_available;
    }

    const std::uint64_t P = page_size;
    batch b;
    b.entries.reserve(active.size());
    bool any_prefill = false;
    // Each group's shape is taken as its entries are made, not in passes of its own.
    batch::group_shape decode_shape, prefill_shape;
    for (sequence* s : active) {
        // Sequences with no pending tokens are skipped by both passes; more than one pending token
        // only flags that a prefill pass is needed.
        if (s->pending.size() != 1) {
            any_prefill |= s->pending.size() > 1;
            continue;
        }
        const std::uint64_t c = s->tokens_in_cache(P);
        // The cycle ends once the tokens forwarded since cycle_start reach cycle_tokens: with
        // cycle_start 100, c 163 and cycle_tokens 64, 163 + 1 - 100 = 64 ends it.
        b.entries.push_back({.seq = s,
                             .n_tokens = 1,
                             .sample = s->may_sample(),
                             .ends_cycle = c + 1 - s->cycle_start >= s->eviction.cycle_tokens});
        decode_shape.add(b.entries.back());
    }
    b.n_decode = b.entries.size();

    // Most steps only decode: they skip the second pass.
    std::uint64_t budget = any_prefill ? prefill_tokens_per_step : 0;
    for (sequence* s : active) {
        if (budget == 0) break;
        const std::uint64_t pending = s->pending.size();
        if (pending <= 1) continue;
        const std::uint64_t c = s->tokens_in_cache(P);
        // Example: 500 pending, budget 256, room 300 gives a chunk of 256, leaves no budget, and
        // later sequences wait for another step.
        const std::uint64_t chunk = std::min({pending, budget, s->line_room(P)});
        // The write-back starts a new cycle whenever one fills up, and the
        // forward limit covers every pending token, so some room is left.
        VANTOREL_CHECK(chunk > 0);
        b.entries.push_back({.seq = s,
                             .n_tokens = chunk,
                             .sample = chunk == pending && s->may_sample(),
                             .ends_cycle = c + chunk - s->cycle_start >= s->eviction.cycle_tokens});
        prefill_shape.add(b.entries.back());
        budget -= chunk;
    }

    const std::span<const batch::entry> all(b.entries);
    const std::span<const batch::entry> decode = all.first(b.n_decode), prefill = all.subspan(b.n_decode);
    // The previous step's staging memory is passed to this buffer, and this buffer's memory is
    // kept in staging_memory for the next step.
    b.staging.emplace(batch::group_footprint(decode.size(), decode_shape, false) +
                          batch::group_footprint(prefill.size(), prefill_shape, true) + b.launch_footprint(),
                      staging_memory, &staged_views);
    staging_memory = b.staging->memory();
    // A group is built only when it has entries, so the other optional stays empty; decode is
    // taken from the buffer first.
    if (!decode.empty()) b.decode = batch::make_group(decode, decode_shape, P, false, *b.staging);
    if (!prefill.empty()) b.prefill = batch::make_group(prefill, prefill_shape, P, true, *b.staging);
    co_return b;
}

}  // namespace vantorel
