// Admission: a request becomes a sequence whose state pages sit in held
// lines, with fresh lines for its first cycle, and joins the active list.
// Its coroutine then waits until a write-back finishes it, gives its lines
// back and ends the request.
#include "saturating.h"
#include "sampling_seed.h"
#include "scheduler.h"
#include "sequence.h"

#include <ATen/ops/zeros.h>

#include <algorithm>
#include <utility>

namespace vantorel {

task<void> scheduler::submit(request req, result_writer writer) {
    const std::size_t n_layers = cache.n_layers();
    sequence seq;
    seq.writer = &writer;
    seq.request_id = req.request_id;
    seq.sampling = req.sampling;
    seq.seed = sampling_seed(req.sampling.seed);
    seq.max_tokens = req.max_tokens;
    // A window still needs its pages after an eviction: never evict them.
    seq.eviction = req.eviction;
    seq.eviction.n_working = std::max(seq.eviction.n_working, max_window_pages);
    seq.state.page_hashes = std::move(req.initial_state.page_hashes);
    // The tail is forwarded again, before the tokens: it is not in the
    // cache. The request stays in this frame as long as the sequence, so its
    // tokens are moved, never copied.
    seq.pending = std::move(req.tokens);
    seq.pending.insert(seq.pending.begin(), req.initial_state.tail.begin(), req.initial_state.tail.end());
    seq.lines.assign(n_layers, {});
    seq.first_held.assign(n_layers, 0);
    seq.table = at::zeros({static_cast<std::int64_t>(n_layers), 0}, kvs[0].k_pool.options().dtype(at::kInt));
    seq.cycle_start = seq.tokens_in_cache(page_size);

    if (writer.cancelled()) {
        writer.end(std::unexpected(request_error::CANCELLED));
        co_return;
    }

    const std::uint64_t fresh = ceil_div(seq.line_room(page_size), page_size);
    if (const auto taken = co_await take_lines(seq, fresh); !taken) {
        writer.end(std::unexpected(taken.error() == page_error::missing ? request_error::MISS : request_error::OOM));
        co_return;
    }
    seq.upload_table(0, stream);

    seq.done.emplace();
    active.push_back(&seq);
    if (work_available) {
        work_available->signal();
        work_available.reset();
    }

    co_await *seq.done;
    for (std::size_t l = 0; l < n_layers; ++l) {
        cache.release(l, std::span<const std::uint32_t>(seq.lines[l]).subspan(seq.first_held[l]));
        seq.lines[l].clear();
        seq.first_held[l] = 0;
    }
    writer.end(final_outcome(seq));
}

task<std::expected<void, page_error>> scheduler::take_lines(sequence& seq, std::uint64_t n) {
    const std::size_t n_layers = cache.n_layers();
    const std::span<const digest> hashes = seq.state.page_hashes;
    std::vector<std::uint64_t> skip(n_layers);
    std::vector<std::span<const digest>> wanted(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        skip[l] = first_needed_page(l, hashes.size() * page_size);
        wanted[l] = hashes.subspan(skip[l]);
    }

    auto found = co_await cache.get(wanted, stream);
    if (!found) co_return std::unexpected(found.error());
    auto fresh = cache.allocate(n);
    if (!fresh) {
        for (std::size_t l = 0; l < n_layers; ++l) cache.release(l, (*found)[l]);
        co_return std::unexpected(fresh.error());
    }

    for (std::size_t l = 0; l < n_layers; ++l) {
        std::vector<std::uint32_t>& list = seq.lines[l];
        list.assign(skip[l], kv_cache::no_line);
        list.insert(list.end(), (*found)[l].begin(), (*found)[l].end());
        list.insert(list.end(), (*fresh)[l].begin(), (*fresh)[l].end());
        seq.first_held[l] = skip[l];
    }
    co_return std::expected<void, page_error>{};
}

}  // namespace vantorel
