#pragma once
// What the write-back does for a sequence that is still running after a
// step: lines of pages that left a sliding window go back, a cycle end
// evicts low-scoring pages and reports the state reached, and the sequence
// takes the lines its current cycle still needs.
#include "batch.h"
#include "eviction_policy.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vantorel {

struct scheduler;
struct sequence;
class kv_cache;

// A page that may be evicted, with the score it is judged by.
struct candidate {
    std::uint64_t index = 0;
    double score = 0;
};

// The score below which a page is evicted: 0 for tau <= 0, +inf for tau >= 1,
// tau / (1 - tau) between (NaN for a NaN tau, which nothing is below).
double eviction_threshold(double tau);

// The view pages to evict, ascending, of a sequence with n full pages and c
// tokens in its cache whose cycle began at cycle_start: those between the
// first n_sink and the last n_working pages scoring below the threshold,
// then, while more than max_pages would remain, the lowest-scoring others
// (the lower index first on equal scores). mass holds the running mass of
// at least n view pages.
std::vector<std::uint64_t> pages_to_evict(std::span<const float> mass, std::uint64_t n, std::uint64_t c,
                                          std::uint64_t page_size, std::uint64_t cycle_start,
                                          const eviction_policy& policy);

// Drops the evicted full pages (ascending) from the state and every layer's
// line list, moving the later pages down, gives their lines back and writes
// the whole device table again.
void compact(sequence& s, std::span<const std::uint64_t> evict, kv_cache& cache, device::stream stream);

// Gives back the lines of pages that no future query of a windowed layer sees
// (a no-op without windows, which callers may skip).
void trim_windows(scheduler& sched, sequence& s);
// At the entry's cycle end: eviction when the sequence tracks mass, the
// on_cycle_end report, and the start of the next cycle.
void end_cycle(scheduler& sched, batch::entry& e);
// Takes lines so that the sequence holds every page of the current cycle;
// finishes it as out of room when they cannot be had.
void top_up(scheduler& sched, sequence& s);
// Removes the finished sequences of the step from the active list (keeping
// the others' order) and wakes their coroutines in batch order.
void retire(scheduler& sched, std::span<batch::entry> entries);

}  // namespace vantorel
