// Admission: a request becomes a sequence whose state pages sit in held
// lines, with fresh lines for its first cycle, and joins the active list.
// Its coroutine then waits until a write-back finishes it, gives its lines
// back and ends the request.
#include "check.h"
#include "saturating.h"
#include "sampling_seed.h"
#include "scheduler.h"
#include "sequence.h"

#include <vantorel/event_loop.h>
#include <vantorel/external_task.h>

#include <ATen/ops/zeros.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace vantorel {
namespace {

using found_lines = std::expected<kv_cache::lines_per_layer, page_error>;

// Between an admission and the get that brings its pages in, when the
// request can be cancelled meanwhile: the admission waits for whichever
// comes first, the get's result or the cancellation. The get runs as a
// root of its own, so a cancelled admission ends at once and the get still
// ends as gets do (its loads may serve other requests too); its lines are
// then given back.
struct pages_on_the_way {
    explicit pages_on_the_way(external_task<bool>::resolver&& r) : wake(std::move(r)) {}

    // true: `found` is set. Any thread, first call only.
    void arrive(bool loaded) {
        if (!woken.exchange(true)) wake.resolve(std::move(loaded));
    }

    std::optional<found_lines> found;  // engine thread only
    bool abandoned = false;            // engine thread only: the admission is gone
    std::atomic<bool> woken{false};
    external_task<bool>::resolver wake;
};

// Whether the sequence, which evicts nothing, could not get the lines it
// takes until it has forwarded its prompt and its first sampled token (its
// prompt only when a stop id may end it at that token or max_tokens stops
// it there), even alone in the cache. Counted as they are taken, in the
// cache's own order, from the cache as it is once no line is held: at
// admission the state pages inside each layer's window, then `fresh` lines
// for the first cycle; at each cycle end before that point, once the windows
// have given back their earlier pages, the lines for the whole next cycle.
// Every take is capped by the forward limit. Such a request ends OOM before
// anything is fetched or forwarded: prefilling it would only end the same way.
bool never_fits(const scheduler& s, const sequence& seq, std::uint64_t fresh) {
    if (seq.tracks_mass()) return false;
    const kv_cache& cache = s.cache;
    const std::size_t n_layers = cache.n_layers();
    const std::uint64_t P = s.page_size;
    const std::uint64_t n = seq.state.page_hashes.size();
    const std::uint64_t c = seq.tokens_in_cache(P);
    const std::uint64_t sampled_forwarded = s.stop_ids.empty() ? 1 : 0;
    const std::uint64_t at_least = saturating_add(seq.pending.size(), sampled_forwarded);
    const std::uint64_t forwarded = seq.max_tokens ? std::min(at_least, seq.forward_limit()) : at_least;

    kv_cache::line_supply supply = cache.idle_supply();
    std::vector<std::uint64_t> first_held(n_layers);
    std::vector<std::uint64_t> need(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        first_held[l] = std::min(s.first_needed_page(l, c), n);
        need[l] = n - first_held[l];
    }
    if (!cache.draw(supply, need)) return true;
    std::ranges::fill(need, fresh);
    if (!cache.draw(supply, need)) return true;

    // A cycle ends after every cycle_tokens forwarded tokens; its top-up
    // counts only while tokens that the request must forward remain.
    std::uint64_t have = n + fresh;
    const std::uint64_t cycle = seq.eviction.cycle_tokens;
    for (std::uint64_t done = cycle; done < forwarded; done = saturating_add(done, cycle)) {
        const std::uint64_t tokens = c + done;
        for (std::size_t l = 0; l < n_layers; ++l) {
            const std::uint64_t x = std::min(s.first_needed_page(l, tokens), have);
            if (x <= first_held[l]) continue;
            supply.free[cache.pool_of(l).table] += x - first_held[l];
            first_held[l] = x;
        }
        const std::uint64_t room = seq.max_tokens ? std::min(cycle, saturating_sub(seq.forward_limit(), done)) : cycle;
        const std::uint64_t pages = ceil_div(saturating_add(tokens, room), P);
        if (pages <= have) continue;
        std::ranges::fill(need, pages - have);
        if (!cache.draw(supply, need)) return true;
        have = pages;
    }
    return false;
}

void release_all(kv_cache& cache, const kv_cache::lines_per_layer& lines) {
    for (std::size_t l = 0; l < lines.size(); ++l) cache.release(l, lines[l]);
}

task<void> bring_in(kv_cache& cache, std::vector<std::vector<digest>> wanted, device::stream stream,
                    std::shared_ptr<pages_on_the_way> way) {
    const std::vector<std::span<const digest>> spans(wanted.begin(), wanted.end());
    found_lines found = co_await cache.get(spans, stream);
    if (way->abandoned) {
        if (found) release_all(cache, *found);
        co_return;
    }
    way->found.emplace(std::move(found));
    way->arrive(true);
}

// get, ended early with nullopt once `cancellation` stops.
task<std::optional<found_lines>> get_unless_cancelled(kv_cache& cache, std::span<const std::span<const digest>> wanted,
                                                      device::stream stream, std::stop_token cancellation) {
    bool empty = true;
    for (const auto& w : wanted) empty = empty && w.empty();
    // Nothing to wait for, or nobody to cancel: the get itself.
    if (empty || !cancellation.stop_possible()) co_return co_await cache.get(wanted, stream);

    auto [arrived, wake] = external_task<bool>::make();
    auto way = std::make_shared<pages_on_the_way>(std::move(wake));
    std::vector<std::vector<digest>> copies;
    for (const auto& w : wanted) copies.emplace_back(w.begin(), w.end());
    const bool spawned = event_loop::current()->spawn(bring_in(cache, std::move(copies), stream, way));
    VANTOREL_CHECK(spawned);  // a running loop takes every root
    bool loaded = false;
    {
        // Runs on the cancelling thread; it only queues this coroutine.
        const std::stop_callback on_cancel(cancellation, [way]() noexcept { way->arrive(false); });
        loaded = co_await std::move(arrived);
    }
    if (loaded) co_return std::move(way->found);
    // Cancelled first. A get that ended meanwhile has lines to give back.
    way->abandoned = true;
    if (way->found && *way->found) release_all(cache, **way->found);
    co_return std::nullopt;
}

}  // namespace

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
    if (never_fits(*this, seq, fresh)) {
        writer.end(std::unexpected(request_error::OOM));
        co_return;
    }

    if (const auto taken = co_await take_lines(seq, fresh, writer.cancellation()); !taken) {
        writer.end(std::unexpected(taken.error()));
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

task<std::expected<void, request_error>> scheduler::take_lines(sequence& seq, std::uint64_t n,
                                                              std::stop_token cancellation) {
    const std::size_t n_layers = cache.n_layers();
    const std::span<const digest> hashes = seq.state.page_hashes;
    std::vector<std::uint64_t> skip(n_layers);
    std::vector<std::span<const digest>> wanted(n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        skip[l] = first_needed_page(l, hashes.size() * page_size);
        wanted[l] = hashes.subspan(skip[l]);
    }

    const auto error_of = [](page_error e) { return e == page_error::missing ? request_error::MISS : request_error::OOM; };
    std::optional<found_lines> got = co_await get_unless_cancelled(cache, wanted, stream, std::move(cancellation));
    if (!got) co_return std::unexpected(request_error::CANCELLED);
    found_lines& found = *got;
    if (!found) co_return std::unexpected(error_of(found.error()));
    auto fresh = cache.allocate(n);
    if (!fresh) {
        release_all(cache, *found);
        co_return std::unexpected(error_of(fresh.error()));
    }

    for (std::size_t l = 0; l < n_layers; ++l) {
        std::vector<std::uint32_t>& list = seq.lines[l];
        list.assign(skip[l], kv_cache::no_line);
        list.insert(list.end(), (*found)[l].begin(), (*found)[l].end());
        list.insert(list.end(), (*fresh)[l].begin(), (*fresh)[l].end());
        seq.first_held[l] = skip[l];
    }
    co_return std::expected<void, request_error>{};
}

}  // namespace vantorel
