/*
 * Counts the memory traffic of emulated launches into one process-wide recording guarded by a
 * mutex. A traffic_recorder installs the caller's ranges and raises the counting flag, and
 * begin_launch copies those ranges into a launch's totals. A block_traffic tallies global bytes by
 * range and groups per-thread shared accesses into warp-wide ones. Through add_to it settles those
 * accesses into wavefronts and adds the block's counts to the launch. end_launch then appends the
 * finished launch to the recording, which launches() and total() read back.
 */
#include "simt/traffic.h"

#include "check.h"
#include "simt/block.h"

#include <algorithm>
#include <bit>

namespace vantorel::simt {
namespace {

// Shared by the recorder and every launch: active marks that a recorder exists, and launches holds
// each finished launch in order.
struct recording {
    std::mutex mutex;
    bool active = false;
    std::vector<traffic_range> ranges;
    std::vector<launch_traffic> launches;
};

recording& state() {
    static recording r;
    return r;
}

void add(global_bytes& a, const global_bytes& b) {
    a.read += b.read;
    a.written += b.written;
}
void add(shared_wavefronts& a, const shared_wavefronts& b) {
    a.issued += b.issued;
    a.minimum += b.minimum;
}

}  // namespace

global_bytes launch_traffic::global() const {
    global_bytes all = other;
    for (const global_bytes& r : ranges) add(all, r);
    return all;
}

shared_wavefronts launch_traffic::shared() const {
    shared_wavefronts all = ldmatrix;
    add(all, async_copy);
    add(all, access);
    return all;
}

// The left side grows to the right's count of ranges, so a default-constructed sum can absorb
// launches: 0 ranges on the left and 2 on the right give two zeroed entries before the adds.
launch_traffic& launch_traffic::operator+=(const launch_traffic& o) {
    if (ranges.size() < o.ranges.size()) ranges.resize(o.ranges.size());
    for (std::size_t i = 0; i < o.ranges.size(); ++i) add(ranges[i], o.ranges[i]);
    add(other, o.other);
    add(ldmatrix, o.ldmatrix);
    add(async_copy, o.async_copy);
    add(access, o.access);
    mma += o.mma;
    return *this;
}

// The ranges are set under the same lock in which begin_launch rechecks active, so a launch that
// passes that check finds them in place.
traffic_recorder::traffic_recorder(std::vector<traffic_range> ranges) {
    recording& r = state();
    std::lock_guard lock(r.mutex);
    VANTOREL_CHECK(!r.active);  // one recorder at a time
    r.active = true;
    r.ranges = std::move(ranges);
    detail::counting.store(true);
}

// A launch still running when the recorder goes finds active false in end_launch, and its counts
// are dropped.
traffic_recorder::~traffic_recorder() {
    recording& r = state();
    std::lock_guard lock(r.mutex);
    detail::counting.store(false);
    r.active = false;
    r.ranges.clear();
    r.launches.clear();
}

std::vector<launch_traffic> traffic_recorder::launches() const {
    recording& r = state();
    std::lock_guard lock(r.mutex);
    return r.launches;
}

// Sized to the recorder's ranges, so with no launches the sum still has one zeroed entry per
// range.
launch_traffic traffic_recorder::total() const {
    recording& r = state();
    std::lock_guard lock(r.mutex);
    launch_traffic all;
    all.ranges.resize(r.ranges.size());
    for (const launch_traffic& l : r.launches) all += l;
    return all;
}

void traffic_recorder::clear() {
    recording& r = state();
    std::lock_guard lock(r.mutex);
    r.launches.clear();
}

namespace detail {

// The relaxed flag load is all an uncounted launch pays. The recorder may have gone before the
// lock is taken, hence the second check; a null kernel name is recorded as "?".
bool begin_launch(launch_totals& totals, const char* kernel) {
    if (!counting.load(std::memory_order_relaxed)) return false;
    recording& r = state();
    std::lock_guard lock(r.mutex);
    if (!r.active) return false;
    totals.ranges = r.ranges;
    totals.traffic.kernel = kernel != nullptr ? kernel : "?";
    totals.traffic.ranges.assign(r.ranges.size(), {});
    return true;
}

void end_launch(launch_totals& totals) {
    recording& r = state();
    std::lock_guard lock(r.mutex);
    if (r.active) r.launches.push_back(std::move(totals.traffic));
}

void note_global(const void* p, std::size_t bytes, bool write) {
    if (!block_runner::inside_kernel()) return;
    if (block_traffic* t = block_runner::running().traffic()) t->global(p, bytes, write);
}

void note_shared(shared_kind kind, const void* p, std::size_t bytes) {
    if (!block_runner::inside_kernel()) return;
    block_runner& b = block_runner::running();
    if (block_traffic* t = b.traffic()) t->shared(kind, b.current().linear, p, bytes);
}

// There is one ordinal per thread and kind, and one queue per warp and kind, with warps rounded
// up: 48 threads give 2 warps and 6 queues.
void block_traffic::begin(unsigned threads, const launch_totals& totals) {
    counts_ = {};
    counts_.ranges.assign(totals.ranges.size(), {});
    ranges_ = totals.ranges;
    ordinal_.assign(std::size_t{threads} * kinds, 0);
    pending_.resize(std::size_t{(threads + 31) / 32} * kinds);
    for (auto& p : pending_) p.clear();
}

// The first range holding the start address takes the whole access; an address in none of them
// counts under other.
void block_traffic::global(const void* p, std::size_t bytes, bool write) {
    const auto* b = static_cast<const std::byte*>(p);
    global_bytes* into = &counts_.other;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        const auto* begin = static_cast<const std::byte*>(ranges_[i].begin);
        if (b >= begin && b < begin + ranges_[i].bytes) {
            into = &counts_.ranges[i];
            break;
        }
    }
    (write ? into->written : into->read) += bytes;
}

// n counts this thread's accesses of this kind since the last flush, so the n-th access of every
// lane of a warp lands in one warp_access. For thread 37 and kind load (1): ordinal 37 * 3 + 1 =
// 112, queue 1 * 3 + 1 = 4, lane bit 5.
void block_traffic::shared(shared_kind kind, unsigned thread, const void* p, std::size_t bytes) {
    const auto k = static_cast<unsigned>(kind);
    std::uint32_t& n = ordinal_[thread * kinds + k];
    std::vector<warp_access>& queue = pending_[thread / 32 * kinds + k];
    if (queue.size() <= n) queue.resize(n + 1);
    warp_access& a = queue[n++];
    a.lanes |= 1u << (thread % 32);
    a.lane[thread % 32] = {reinterpret_cast<std::uintptr_t>(p), static_cast<std::uint32_t>(bytes)};
}

void block_traffic::ldmatrix(const void* const (&rows)[32], int matrices) {
    warp_access a;
    for (int l = 0; l < 8 * matrices; ++l) {
        a.lanes |= 1u << l;
        a.lane[l] = {reinterpret_cast<std::uintptr_t>(rows[l]), 16};
    }
    const shared_wavefronts w = wavefronts(a);
    counts_.ldmatrix.issued += w.issued;
    counts_.ldmatrix.minimum += w.minimum;
}

// The kind is the queue index modulo kinds: async_copy goes alone, while load and store both go
// into access. Ordinals restart so that accesses after a barrier form new instructions.
void block_traffic::flush() {
    for (std::size_t q = 0; q < pending_.size(); ++q) {
        shared_wavefronts& into = q % kinds == 0 ? counts_.async_copy : counts_.access;
        for (const warp_access& a : pending_[q]) {
            const shared_wavefronts w = wavefronts(a);
            into.issued += w.issued;
            into.minimum += w.minimum;
        }
        pending_[q].clear();
    }
    std::fill(ordinal_.begin(), ordinal_.end(), 0);
}

// Flushing first settles the accesses made since the last barrier; the launch's mutex serialises
// blocks adding their counts.
void block_traffic::add_to(launch_totals& totals) {
    flush();
    std::lock_guard lock(totals.mutex);
    totals.traffic += counts_;
}

// The widest lane sets the phase: 32 lanes up to 4 bytes, 16 lanes up to 8 bytes, else 8 lanes.
// Per phase, issued adds the most distinct words in one bank (word % 32) and minimum adds
// ceil(words / 32). Eight lanes reading 16 bytes at a 128-byte stride from an aligned base hit
// banks 0 .. 3 eight times each: 8 issued, minimum 1.
shared_wavefronts wavefronts(const block_traffic::warp_access& a) {
    std::uint32_t widest = 0;
    for (unsigned l = 0; l < 32; ++l)
        if (a.lanes >> l & 1) widest = std::max(widest, a.lane[l].bytes);
    const unsigned phase = widest <= 4 ? 32 : widest <= 8 ? 16 : 8;
    shared_wavefronts w;
    for (unsigned first = 0; first < 32; first += phase) {
        // The distinct words of the phase: one lane reads at most 16 bytes.
        std::uintptr_t words[32 * 5];
        unsigned n = 0;
        for (unsigned l = first; l < first + phase; ++l) {
            if ((a.lanes >> l & 1) == 0 || a.lane[l].bytes == 0) continue;
            const std::uintptr_t lo = a.lane[l].address / 4, hi = (a.lane[l].address + a.lane[l].bytes - 1) / 4;
            for (std::uintptr_t word = lo; word <= hi && n < std::size(words); ++word) words[n++] = word;
        }
        if (n == 0) continue;
        std::sort(words, words + n);
        n = static_cast<unsigned>(std::unique(words, words + n) - words);
        unsigned per_bank[32] = {};
        unsigned most = 0;
        for (unsigned i = 0; i < n; ++i) most = std::max(most, ++per_bank[words[i] % 32]);
        w.issued += most;
        w.minimum += (n + 31) / 32;
    }
    return w;
}

}  // namespace detail
}  // namespace vantorel::simt
