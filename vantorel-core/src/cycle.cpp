/*
 * Runs the per-sequence bookkeeping after a step, over a sequence's page hashes and its per-layer
 * line lists. trim_windows gives back lines that fell out of sliding windows and marks them
 * no_line. end_cycle scores pages by their decayed attention mass, and pages_to_evict picks the
 * evicted ones, which compact removes. The report and the new cycle_start follow that eviction.
 * top_up then appends fresh lines for the next cycle, and retire drops finished sequences and
 * wakes their waiters.
 */
#include "cycle.h"

#include "check.h"
#include "kv_cache.h"
#include "result_writer.h"
#include "saturating.h"
#include "scheduler.h"
#include "sequence.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantorel {
namespace {

// Ascending score, the lower index on equal scores. A NaN score (a mass of
// NaN, or 0 / 0 when the decay vanishes in double precision) sorts after
// every number, so the order stays a strict weak one.
bool evicted_before(const candidate& a, const candidate& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    // When exactly one score is NaN, a goes first only if b is the NaN one.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score < b.score;
    return a.index < b.index;
}

}  // namespace

double eviction_threshold(double tau) {
    if (tau <= 0) return 0;
    if (tau >= 1) return std::numeric_limits<double>::infinity();
    // For example, tau 0.2 gives 0.25 and tau 0.5 gives 1.
    return tau / (1 - tau);
}

std::vector<std::uint64_t> pages_to_evict(std::span<const float> mass, std::uint64_t n, std::uint64_t c,
                                          std::uint64_t page_size, std::uint64_t cycle_start,
                                          const eviction_policy& policy) {
    const double threshold = eviction_threshold(policy.evict_tau);
    const double keep = 1 - policy.attention_mass_decay;
    std::vector<std::uint64_t> evict;
    std::vector<candidate> candidates;
    // Saturating, so that n_working > n leaves an empty range instead of wrapping.
    const std::uint64_t end = saturating_sub(n, policy.n_working);
    for (std::uint64_t j = policy.n_sink; j < end; ++j) {
        VANTOREL_CHECK(j < mass.size());
        // Tokens forwarded since the page was written or the cycle began.
        const std::uint64_t e = c - std::max(j * page_size, cycle_start);
        // The mass is divided by the total weight of e decayed steps. For example, decay 0.5 and e
        // 2 give 1 - 0.25 = 0.75, so a mass of 0.3 scores 0.4. With e 0 the divisor is 0, which
        // gives +inf, or NaN for a zero mass.
        const double score = static_cast<double>(mass[j]) / (1 - std::pow(keep, static_cast<double>(e)));
        // A NaN threshold or score fails this test, so that page only becomes a candidate.
        if (threshold > score) evict.push_back(j);
        else candidates.push_back({j, score});
    }
    if (policy.max_pages && n - evict.size() > *policy.max_pages) {
        // The count covers sink and working pages too, which are never candidates, so need can
        // exceed candidates.size(). For example, n 10 with 2 evicted and max_pages 5 gives need 3.
        const std::uint64_t need = n - evict.size() - *policy.max_pages;
        std::sort(candidates.begin(), candidates.end(), evicted_before);
        const std::uint64_t take = std::min<std::uint64_t>(need, candidates.size());
        for (std::uint64_t i = 0; i < take; ++i) evict.push_back(candidates[i].index);
    }
    // The threshold evictions and the capped ones interleave, and compact needs ascending order.
    std::sort(evict.begin(), evict.end());
    return evict;
}

void compact(sequence& s, std::span<const std::uint64_t> evict, kv_cache& cache, device::stream stream) {
    if (evict.empty()) return;
    const std::size_t n_layers = s.lines.size();
    const std::uint64_t n = s.state.page_hashes.size();
    std::vector<std::vector<std::uint32_t>> released(n_layers);
    std::uint64_t w = 0;
    std::size_t next = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        // This relies on evict being ascending and free of duplicates. A duplicate or an index of
        // n or more leaves next short, and the check below fails.
        if (next < evict.size() && evict[next] == k) {
            ++next;
            for (std::size_t l = 0; l < n_layers; ++l)
                if (s.lines[l][k] != kv_cache::no_line) released[l].push_back(s.lines[l][k]);
            continue;
        }
        s.state.page_hashes[w] = s.state.page_hashes[k];
        for (std::size_t l = 0; l < n_layers; ++l) s.lines[l][w] = s.lines[l][k];
        ++w;
    }
    VANTOREL_CHECK(next == evict.size());
    s.state.page_hashes.resize(w);
    const auto gone = static_cast<std::ptrdiff_t>(evict.size());
    for (std::size_t l = 0; l < n_layers; ++l) {
        // The tail page and the pages reserved for the cycle follow the kept ones.
        std::vector<std::uint32_t>& list = s.lines[l];
        // Each list can be longer than n. Erasing the gone stale slots after the kept ones pulls
        // the trailing entries down, right behind them.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(w), list.begin() + static_cast<std::ptrdiff_t>(w) + gone);
        // Only evicted pages before the first held one move it down (with
        // n_working covering every window, that is all of them).
        const auto before = static_cast<std::uint64_t>(
            std::ranges::count_if(evict, [&](std::uint64_t k) { return k < s.first_held[l]; }));
        s.first_held[l] -= before;
    }
    // Lines are released only after every list stops referring to them.
    for (std::size_t l = 0; l < n_layers; ++l) cache.release(l, released[l]);
    // Every kept page may have moved, so the table is written again from index 0.
    s.upload_table(0, stream);
}

void trim_windows(scheduler& sched, sequence& s) {
    const std::uint64_t c = s.tokens_in_cache(sched.page_size);
    for (std::size_t l = 0; l < s.lines.size(); ++l) {
        // The clamp keeps the range inside the list when the scheduler asks for a page past it.
        const std::uint64_t x = std::min<std::uint64_t>(sched.first_needed_page(l, c), s.lines[l].size());
        if (s.first_held[l] >= x) continue;
        std::vector<std::uint32_t>& list = s.lines[l];
        const auto from = list.begin() + static_cast<std::ptrdiff_t>(s.first_held[l]);
        const auto to = list.begin() + static_cast<std::ptrdiff_t>(x);
        sched.cache.release(l, std::span<const std::uint32_t>(from, to));
        std::fill(from, to, kv_cache::no_line);
        // The device table keeps the old numbers: no query reads them again.
        s.first_held[l] = x;
    }
}

void end_cycle(scheduler& sched, batch::entry& e) {
    sequence& s = *e.seq;
    const std::uint64_t P = sched.page_size;
    const std::uint64_t n = s.state.page_hashes.size();
    // The saturating sum avoids overflow. Without more pages than sink plus working ones, nothing
    // could be a candidate.
    if (e.host_mass.defined() && saturating_add(s.eviction.n_sink, s.eviction.n_working) < n) {
        const std::span<const float> mass(e.host_mass.const_data_ptr<float>(),
                                          static_cast<std::size_t>(e.host_mass.numel()));
        const std::vector<std::uint64_t> evict =
            pages_to_evict(mass, n, s.tokens_in_cache(P), P, s.cycle_start, s.eviction);
        compact(s, evict, sched.cache, sched.stream);
    }
    // The report follows compaction, so the reached state excludes the evicted pages.
    s.writer->on_cycle_end(cycle_end{.reached = s.state, .token_count = s.token_count});
    // This is reset only after eviction, which still needed the old cycle start for its page ages.
    s.cycle_start = s.tokens_in_cache(P);
    s.mass = at::Tensor();
}

void top_up(scheduler& sched, sequence& s) {
    const std::uint64_t P = sched.page_size;
    if (s.holds_line_room(P)) return;
    // Layer 0 stands for all layers, since they all hold lists of equal length.
    const std::uint64_t have = s.lines[0].size();
    const std::uint64_t need = ceil_div(saturating_add(s.tokens_in_cache(P), s.line_room(P)), P);
    auto fresh = sched.cache.allocate(need - have);
    if (!fresh) {
        s.finish(sequence_outcome::no_room);
        return;
    }
    for (std::size_t l = 0; l < s.lines.size(); ++l)
        s.lines[l].insert(s.lines[l].end(), (*fresh)[l].begin(), (*fresh)[l].end());
    // Only the appended entries, from index have onward, are uploaded.
    s.upload_table(have, sched.stream);
}

void retire(scheduler& sched, std::span<batch::entry> entries) {
    // The active list only holds pointers, so the finished sequences still live for the signalling
    // below.
    std::erase_if(sched.active, [](const sequence* s) { return s->finished; });
    for (batch::entry& e : entries)
        if (e.seq->finished) {
            VANTOREL_CHECK(e.seq->done.has_value());
            e.seq->done->signal();
        }
}

}  // namespace vantorel
