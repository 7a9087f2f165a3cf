// Applying a finished step to its sequences: the forwarded tokens enter the
// cache, pages that became full are named by their chained digests and
// handed to the store in one call, sampled tokens are reported and the stop
// rules applied. Then the still running sequences are polled for
// cancellation and get their window, cycle and line work, and the finished
// ones are retired.
#include "batch.h"
#include "check.h"
#include "cycle.h"
#include "digest.h"
#include "result_writer.h"
#include "scheduler.h"
#include "sequence.h"

#include <algorithm>
#include <span>
#include <vector>

namespace vantorel {

task<void> scheduler::write_back(batch& b) {
    const std::uint64_t P = page_size;
    const std::size_t n_layers = cache.n_layers();
    std::vector<digest> new_digests;
    std::vector<std::uint64_t> owners;
    std::vector<std::vector<std::uint32_t>> new_lines(n_layers);
    std::vector<sequence*> producers;

    std::span<const std::int64_t> sampled;
    if (b.tokens.defined())
        sampled = {b.tokens.const_data_ptr<std::int64_t>(), static_cast<std::size_t>(b.tokens.numel())};
    std::size_t next_token = 0;

    for (batch::entry& e : b.entries) {
        sequence& s = *e.seq;
        VANTOREL_CHECK(e.n_tokens <= s.pending.size());
        std::vector<std::int64_t>& tail = s.state.tail;
        // A decode step forwards its one pending token: cheaper as a push and a clear.
        if (e.n_tokens == 1 && s.pending.size() == 1) {
            tail.push_back(s.pending.front());
            s.pending.clear();
        } else {
            const auto forwarded = s.pending.begin() + static_cast<std::ptrdiff_t>(e.n_tokens);
            tail.insert(tail.end(), s.pending.begin(), forwarded);
            s.pending.erase(s.pending.begin(), forwarded);
        }
        s.token_count += e.n_tokens;

        // Most steps fill no page: they skip the division.
        if (tail.size() >= P) {
            const std::uint64_t full = tail.size() - tail.size() % P;
            std::vector<digest>& hashes = s.state.page_hashes;
            const std::size_t n_old = hashes.size();
            const digest prev = hashes.empty() ? root : hashes.back();
            const std::vector<digest> named = make_page_digests(prev, std::span(tail).first(full), P);
            hashes.insert(hashes.end(), named.begin(), named.end());
            tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(full));

            new_digests.insert(new_digests.end(), named.begin(), named.end());
            owners.resize(new_digests.size(), s.request_id);
            for (std::size_t l = 0; l < n_layers; ++l) {
                // The tail's page was kept by the last trimming, so these are held.
                VANTOREL_CHECK(s.lines[l].size() >= hashes.size() && s.first_held[l] <= n_old);
                new_lines[l].insert(new_lines[l].end(), s.lines[l].begin() + static_cast<std::ptrdiff_t>(n_old),
                                    s.lines[l].begin() + static_cast<std::ptrdiff_t>(hashes.size()));
            }
            producers.push_back(&s);
        }

        if (e.sample) {
            VANTOREL_CHECK(next_token < sampled.size());
            const std::int64_t t = sampled[next_token++];
            s.writer->on_token(t);
            ++s.generated;
            s.pending.push_back(t);  // forwarded by the next step
            if (std::ranges::find(stop_ids, t) != stop_ids.end() || (s.max_tokens && s.generated >= *s.max_tokens))
                s.finish(sequence_outcome::ended);
        } else if (s.pending.empty()) {
            s.finish(sequence_outcome::ended);
        }
    }
    VANTOREL_CHECK(next_token == sampled.size());

    if (!new_digests.empty()) {
        const auto handed = co_await cache.sync(new_digests, owners, new_lines, stream);
        // Whatever else the step did for them, their pages are not in the store.
        if (!handed)
            for (sequence* s : producers) s->finish(sequence_outcome::no_room);
    }

    // Without a window every page stays needed: most models have none.
    const bool windowed = std::ranges::any_of(windows, [](const auto& w) { return w.has_value(); });
    bool any_finished = false;
    for (batch::entry& e : b.entries) {
        sequence& s = *e.seq;
        if (!s.finished && s.writer->cancelled()) s.finish(sequence_outcome::cancelled);
        if (!s.finished) {
            if (windowed) trim_windows(*this, s);
            if (e.ends_cycle) end_cycle(*this, e);
            if (!s.holds_line_room(page_size)) top_up(*this, s);
        }
        any_finished |= s.finished;
    }
    // Only a step's own sequences finish, and most steps finish none: they
    // skip the passes over the active list.
    if (any_finished) retire(*this, b.entries);
}

}  // namespace vantorel
