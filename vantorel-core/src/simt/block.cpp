/*
 * Runs one block of a simulated GPU kernel on a single host thread, with each kernel thread as a
 * fiber on its own stack and block_runner switching among them cooperatively. A lane runs until it
 * waits at __syncthreads, waits in a warp collective or ends; it is then parked and the next lane
 * in the ready queue, whose order comes from order_, is entered. A barrier releases the block when
 * every thread has arrived at one site. A warp collective completes when every live lane of its
 * mask has arrived with the same mask and op; compute then fills each lane's result. A fault or
 * kernel exception sets aborting_, after which run resumes each parked fiber so it unwinds, then
 * rethrows the first error.
 */
#include "simt/block.h"

#include "check.h"
#include "format.h"
#include "simt/builtin_variables.h"
#include "simt/tensor_core.h"

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(VANTOREL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace vantorel::simt::detail {
namespace {

// Thrown into the threads of a failed block so their stacks unwind; not a
// std::exception, so kernel code cannot mistake it for its own.
struct fiber_unwind {};

constexpr std::size_t shared_alignment = 16;
// Allocated past the launch's bytes so a small overrun still lands in owned memory; ASAN builds
// poison it, along with the rest of the tail.
constexpr std::size_t shared_guard = 4096;
// compute gives this to a shuffle lane whose source lane takes no part in the collective.
constexpr std::uint64_t poison = 0x7fbadbad7fbadbadull;  // a NaN either way

// Names used only in fault and stall messages; the final return covers values outside the enum.
const char* op_name(warp_op op) {
    switch (op) {
        case warp_op::sync:
            return "__syncwarp";
        case warp_op::shfl_idx:
            return "__shfl_sync";
        case warp_op::shfl_up:
            return "__shfl_up_sync";
        case warp_op::shfl_down:
            return "__shfl_down_sync";
        case warp_op::shfl_xor:
            return "__shfl_xor_sync";
        case warp_op::vote_all:
            return "__all_sync";
        case warp_op::vote_any:
            return "__any_sync";
        case warp_op::ballot:
            return "__ballot_sync";
        case warp_op::match_any:
            return "__match_any_sync";
        case warp_op::reduce_add:
            return "__reduce_add_sync";
        case warp_op::reduce_min:
            return "__reduce_min_sync";
        case warp_op::reduce_max:
            return "__reduce_max_sync";
        case warp_op::reduce_and:
            return "__reduce_and_sync";
        case warp_op::reduce_or:
            return "__reduce_or_sync";
        case warp_op::reduce_xor:
            return "__reduce_xor_sync";
        case warp_op::mma_bf16:
            return "mma.sync (bf16)";
        case warp_op::mma_f16:
            return "mma.sync (f16)";
        case warp_op::ldmatrix:
            return "ldmatrix";
    }
    return "warp collective";
}

// Compares line and column first; pointer equality of the file names skips the strcmp when both
// point at one string.
bool same_site(const std::source_location& a, const std::source_location& b) {
    return a.line() == b.line() && a.column() == b.column() &&
           (a.file_name() == b.file_name() || std::strcmp(a.file_name(), b.file_name()) == 0);
}

// Column is left out of messages; same_site still compares it.
std::string site_text(const std::source_location& s) { return vantorel::format("{}:{}", s.file_name(), s.line()); }

// The source lane of a shuffle, exactly as shfl.sync defines it: the clamp
// value and segment mask that CUDA's intrinsics pass for a given width.
unsigned shuffle_source(warp_op op, unsigned lane, unsigned b, unsigned width) {
    // segmask keeps the bits that pick a lane's segment: 0 for width 32, 24 for width 8. With
    // width 8, lane 13 and shfl_down by 3, max_lane is 8|7 = 15 and j = 16 is out of range, so the
    // lane reads its own value.
    const unsigned segmask = (32 - width) & 0x1f;
    const unsigned cval = op == warp_op::shfl_up ? 0 : 0x1f;
    const int max_lane = static_cast<int>((lane & segmask) | (cval & ~segmask));
    const int min_lane = static_cast<int>(lane & segmask);
    b &= 0x1f;
    int j = static_cast<int>(lane);
    bool in_range = true;
    switch (op) {
        case warp_op::shfl_up:
            // For shfl_up cval is 0, so max_lane is the segment start and j must not fall below
            // it: width 8, lane 10, b 3 gives j = 7 < 8, so lane 10 keeps its own value.
            j = static_cast<int>(lane) - static_cast<int>(b), in_range = j >= max_lane;
            break;
        case warp_op::shfl_down:
            j = static_cast<int>(lane + b), in_range = j <= max_lane;
            break;
        case warp_op::shfl_xor:
            j = static_cast<int>(lane ^ b), in_range = j <= max_lane;
            break;
        default:
            // shfl_idx reads lane b within the caller's segment: width 8, lane 13, b 9 gives 8 |
            // (9 & 7) = 9.
            j = min_lane | static_cast<int>(b & ~segmask), in_range = j <= max_lane;
            break;
    }
    // An out-of-range source reads the lane's own value.
    return in_range ? static_cast<unsigned>(j) : lane;
}

// Calls f with each set bit's index in ascending order, clearing the lowest bit each round.
template <class F>
void for_each_bit(std::uint32_t bits, F&& f) {
    while (bits != 0) {
        f(static_cast<unsigned>(std::countr_zero(bits)));
        bits &= bits - 1;
    }
}

}  // namespace

// The runner whose block this host thread is running; run saves the previous one and puts it back
// when it returns or rethrows.
thread_local block_runner* block_runner::active_ = nullptr;

// Lane records and the ready queue are sized for max_threads once and reused by every block this
// runner runs.
block_runner::block_runner()
    : lanes_(std::make_unique<lane[]>(max_threads)), ready_(std::make_unique<std::uint16_t[]>(max_threads)) {}

// Lifts any ASAN poisoning left by prepare_shared before the memory is freed with the same
// 128-byte alignment it was allocated with.
block_runner::~block_runner() {
    if (shared_alloc_ != nullptr) {
#if defined(VANTOREL_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(shared_alloc_, shared_capacity_);
#endif
        ::operator delete (shared_alloc_, std::align_val_t{128});
    }
}

// One runner per host thread, created on first use; its stacks and shared memory persist across
// launches.
block_runner& block_runner::local() {
    thread_local block_runner runner;
    return runner;
}

void block_runner::not_in_kernel() { throw std::logic_error("simt: a device builtin was called outside a kernel"); }

// Sets threadIdx before the switch so builtins called by the lane see its own coordinates.
inline void block_runner::enter(lane& next) {
    running_ = &next;
    threadIdx = uint3{next.x, next.y, next.z};
}

// The caller has already set self.state. A lane that is itself first in the queue, such as the
// last barrier arrival, carries on without a switch; with no ready lane, control returns to run's
// loop. While aborting, nothing is popped, and a resumed lane throws fiber_unwind so its stack
// unwinds back to lane_entry.
[[gnu::always_inline]] inline void block_runner::suspend(lane& self) {
    lane* next = aborting_ ? nullptr : pop();
    if (next == &self) return;  // released itself and is first in line
    if (next != nullptr) {
        enter(*next);
        switch_fiber(self.context, next->context);
    } else {
        running_ = nullptr;
        switch_fiber(self.context, scheduler_);
    }
    if (aborting_) throw fiber_unwind{};
}

std::string block_runner::where() const {
    return vantorel::format("kernel '{}', block ({}, {}, {})", spec_->name ? spec_->name : "?", block_index_.x,
                            block_index_.y, block_index_.z);
}

// Every kernel error goes through here, so each message is prefixed with the kernel name and block
// index; the throw reaches lane_entry's or run's catch and then fail.
[[gnu::cold, gnu::noinline]] void block_runner::fault(const std::string& what) const {
    throw std::runtime_error(where() + ": " + what);
}

// Only the first error is kept; later ones, often knock-on failures, are dropped. aborting_ stops
// all further scheduling.
void block_runner::fail(std::exception_ptr e) {
    if (!error_) error_ = std::move(e);
    aborting_ = true;
}

// Layout: shared_alignment pad, then the launch's bytes, then the rest, guard included. The buffer
// only grows and is at least 64 KiB: 1000 bytes needs 5112 and gets 65536, while 100000 bytes
// needs and gets 104112.
void block_runner::prepare_shared(std::size_t bytes) {
    const std::size_t need = bytes + shared_alignment + shared_guard;
    if (need > shared_capacity_) {
        if (shared_alloc_ != nullptr) {
#if defined(VANTOREL_ASAN)
            ASAN_UNPOISON_MEMORY_REGION(shared_alloc_, shared_capacity_);
#endif
            ::operator delete (shared_alloc_, std::align_val_t{128});
        }
        shared_capacity_ = std::max<std::size_t>(need, 64 * 1024);
        shared_alloc_ = static_cast<std::byte*>(::operator new (shared_capacity_, std::align_val_t{128}));
    }
    // shared_base_ sits 16 bytes in, so the pad before it can be poisoned to catch underruns while
    // the base stays 16-byte aligned.
    shared_base_ = shared_alloc_ + shared_alignment;
    shared_bytes_ = bytes;
#if defined(VANTOREL_ASAN)
    // The whole buffer is unpoisoned first because the previous block may have poisoned a
    // different range; the memset below must be able to write.
    ASAN_UNPOISON_MEMORY_REGION(shared_alloc_, shared_capacity_);
#endif
    // Shared memory starts with garbage on a GPU; NaN-like bytes make reads of
    // never-written shared memory show.
    std::memset(shared_base_, 0xff, bytes);
#if defined(VANTOREL_ASAN)
    ASAN_POISON_MEMORY_REGION(shared_alloc_, shared_alignment);
    ASAN_POISON_MEMORY_REGION(shared_base_ + bytes, shared_capacity_ - shared_alignment - bytes);
#endif
}

// Resets all per-block state; must run before any lane is popped. serial_ counts blocks started on
// this runner. Stacks are created only when a block needs more threads than before, and are kept.
void block_runner::start(const launch_spec& launch, const device::extent& block_index) {
    ++serial_;
    spec_ = &launch;
    block_index_ = block_index;
    threads_ = static_cast<unsigned>(launch.block.volume());
    VANTOREL_CHECK(threads_ >= 1 && threads_ <= max_threads);
    while (stacks_.size() < threads_) stacks_.push_back(std::make_unique<fiber_stack>(stacks_.size()));
    head_ = count_ = 0;
    warps_.assign((threads_ + 31) / 32, warp_state{});
    for (unsigned i = 0; i < threads_; ++i) {
        lane& l = lanes_[i];
        l.linear = static_cast<std::uint16_t>(i);
        // Linear index to coordinates, x fastest: block (8, 4, 2) and i = 45 give x 5, y 5 % 4 =
        // 1, z 45 / 32 = 1.
        l.x = static_cast<std::uint16_t>(i % launch.block.x);
        l.y = static_cast<std::uint16_t>(i / launch.block.x % launch.block.y);
        l.z = static_cast<std::uint16_t>(i / (launch.block.x * launch.block.y));
        // Whether this lane record has started a fiber in an earlier block; passed to prepare with
        // the stack.
        const bool reused = l.started;
        l.state = lane_state::ready;
        l.started = false;
        l.result = 0;
        l.copies.clear();
        l.open_group = 0;
        prepare(l.context, *stacks_[i], &block_runner::lane_entry, &l, reused);
        // live tracks lanes not yet ended; collectives wait only for live lanes of their mask.
        warps_[i / 32].live |= 1u << (i % 32);
    }
    // The block's linear index is x + gx * (y + gy * z), computed in 64 bits.
    order_.begin_block(launch.order, launch.name,
                       block_index.x + std::uint64_t{launch.grid.x} *
                                           (block_index.y + std::uint64_t{launch.grid.y} * block_index.z),
                       static_cast<unsigned>(warps_.size()));
    // Queues every live lane in order_'s order so run's loop has lanes to pop.
    release_block();
    ended_ = 0;
    at_barrier_ = 0;
    aborting_ = false;
    error_ = nullptr;
    blockIdx = uint3{block_index.x, block_index.y, block_index.z};
    blockDim = dim3(launch.block.x, launch.block.y, launch.block.z);
    gridDim = dim3(launch.grid.x, launch.grid.y, launch.grid.z);
    prepare_shared(launch.shared_bytes);
}

// The loop pops ready lanes until none is left. If some threads have not ended by then, every
// remaining lane is parked, so the block is stalled and the stall becomes an error. Block counts
// go to totals_ only when totals_ is set.
void block_runner::run(const launch_spec& launch, const std::function<void()>& body, const device::extent& block_index) {
    start(launch, block_index);
    counting_ = totals_ != nullptr ? &block_counts_ : nullptr;
    if (counting_ != nullptr) [[unlikely]]
        counting_->begin(threads_, *totals_);
    body_ = &body;
    block_runner* const outer = std::exchange(active_, this);
    adopt_current_thread(scheduler_);
    running_ = nullptr;
    while (!aborting_) {
        lane* next = pop();
        if (next == nullptr) break;
        enter(*next);
        switch_fiber(scheduler_, next->context);
        running_ = nullptr;
    }
    // Nothing ready yet threads left: a deadlock, reported via describe_stall.
    if (!aborting_ && ended_ < threads_) {
        try {
            fault(describe_stall());
        } catch (...) {
            fail(std::current_exception());
        }
    }
    // Each started lane that has not ended is entered once more; its suspend sees aborting_ and
    // throws fiber_unwind, lane_entry swallows it, and leave returns straight here because nothing
    // is popped while aborting.
    if (aborting_) {
        // Unwind every thread that is parked mid-kernel; unstarted ones just end.
        for (unsigned i = 0; i < threads_; ++i) {
            lane& l = lanes_[i];
            if (l.state == lane_state::done) continue;
            if (!l.started) {
                l.state = lane_state::done;
                continue;
            }
            enter(l);
            switch_fiber(scheduler_, l.context);
            running_ = nullptr;
        }
    }
    for (unsigned i = 0; i < threads_; ++i) lanes_[i].copies.clear();  // never waited for: dropped
    // A failed block's partial counts are never added to the totals.
    if (counting_ != nullptr && !error_) [[unlikely]]
        counting_->add_to(*totals_);
    counting_ = nullptr;
    active_ = outer;
    body_ = nullptr;
    // aborting_ is reset before the rethrow so the runner can run the next block.
    if (error_) {
        std::exception_ptr e = std::exchange(error_, nullptr);
        aborting_ = false;
        std::rethrow_exception(e);
    }
}

// Entry of every lane fiber. The body runs only if the block is not already aborting; fiber_unwind
// is the unwind signal and is swallowed, while any other exception is recorded through fail. The
// fiber then ends through lane_ended and leave and never returns.
VANTOREL_FIBER_NEVER_RETURNS void block_runner::lane_entry(void* arg) {
    lane& self = *static_cast<lane*>(arg);
    block_runner& b = *active_;
    self.started = true;
    if (!b.aborting_) {
        try {
            (*b.body_)();
        } catch (const fiber_unwind&) {
        } catch (...) {
            b.fail(std::current_exception());
        }
    }
    b.lane_ended(self);
    b.leave(self);
}

// Clearing the live bit lets collectives stop waiting for this lane, since try_complete needs only
// mask & live. Ending while others wait at a barrier is a fault, because a barrier needs all
// threads_.
void block_runner::lane_ended(lane& self) {
    self.state = lane_state::done;
    ++ended_;
    const unsigned w = self.linear / 32;
    warps_[w].live &= ~(1u << (self.linear % 32));
    if (aborting_) return;
    try {
        if (at_barrier_ > 0)
            fault(
                vantorel::format("__syncthreads at {} is not reached by every thread: thread ({}, {}, {}) ended "
                                 "while {} of {} threads wait there",
                                 site_text(barrier_site_), self.x, self.y, self.z, at_barrier_, threads_));
        // Collectives that were waiting only for this lane can complete now.
        std::uint32_t pending = warps_[w].arrived;
        // Each round tries the mask of the lowest arrived lane and then drops that mask's lanes
        // from pending whether or not it completed, so the loop ends even when masks disagree.
        while (pending != 0) {
            const lane& other = lanes_[w * 32 + std::countr_zero(pending)];
            const std::uint32_t mask = other.mask;
            try_complete(w, mask);
            pending &= ~mask & warps_[w].arrived;
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

// Hands the stack over for good, either to the next ready lane or to run's loop.
VANTOREL_FIBER_NEVER_RETURNS void block_runner::leave(lane& self) {
    lane* next = aborting_ ? nullptr : pop();
    if (next != nullptr) {
        enter(*next);
        finish_and_switch(self.context, next->context);
    }
    running_ = nullptr;
    finish_and_switch(self.context, scheduler_);
}

// With ended threads the barrier can never fill; otherwise two sites are in use at once.
void block_runner::barrier_fault(const lane& self, const std::source_location& site) const {
    if (ended_ > 0)
        fault(vantorel::format("__syncthreads at {} is not reached by every thread: {} of {} threads have ended",
                               site_text(site), ended_, threads_));
    fault(vantorel::format("divergent __syncthreads: thread ({}, {}, {}) waits at {} while {} threads wait at {}",
                           self.x, self.y, self.z, site_text(site), at_barrier_, site_text(barrier_site_)));
}

// Every thread must reach one site, matched by file, line and column; the first arrival records
// it. The last arrival computes the result for every lane, releases the block and then suspends
// like the rest, so order_ decides who runs first. With 64 threads and 10 true predicates: count
// gives 10, all gives 0, any gives 1.
int block_runner::barrier(barrier_op op, int predicate, std::source_location site) {
    lane& self = current();
    if (ended_ > 0) [[unlikely]]
        barrier_fault(self, site);
    if (at_barrier_ == 0) {
        barrier_site_ = site;
        barrier_kind_ = op;
    } else if (!same_site(site, barrier_site_)) [[unlikely]] {
        barrier_fault(self, site);
    }
    self.value = predicate != 0;
    self.site = site;
    // Waiting lanes return the result the last arrival wrote into them.
    if (++at_barrier_ < threads_) {
        self.state = lane_state::at_barrier;
        suspend(self);
        return static_cast<int>(self.result);
    }
    // Reset before the release so the block's next barrier starts empty.
    at_barrier_ = 0;
    int result = 0;
    if (op != barrier_op::sync) {
        unsigned count = 0;
        for (unsigned i = 0; i < threads_; ++i) count += static_cast<unsigned>(lanes_[i].value);
        result = op == barrier_op::count ? static_cast<int>(count)
                 : op == barrier_op::all ? count == threads_
                                         : count > 0;
    }
    for (unsigned i = 0; i < threads_; ++i) lanes_[i].result = static_cast<std::uint64_t>(result);
    if (counting_ != nullptr) [[unlikely]]
        counting_->flush();
    order_.next_phase();
    release_block();
    suspend(self);
    return result;
}

// Checks that the caller is in its own mask and, for shuffles, that the width is a power of two up
// to 32. The operands are stored in the lane, and try_complete may finish the collective at once
// if this was the last lane needed. A payload pointer, used by the tensor ops, takes the place of
// value.
std::uint64_t block_runner::collective(warp_op op, std::uint32_t mask, std::uint64_t value, int arg, int width,
                                       void* payload) {
    lane& self = current();
    const unsigned w = self.linear / 32;
    const std::uint32_t bit = 1u << (self.linear % 32);
    if ((mask & bit) == 0)
        fault(vantorel::format("{} in warp {} lane {} with mask {:#010x}, which leaves the calling lane out",
                               op_name(op), w, self.linear % 32, mask));
    // The shuffle test relies on shfl_idx through shfl_xor being consecutive in warp_op.
    if ((width < 1 || width > 32 || (width & (width - 1)) != 0) && op >= warp_op::shfl_idx && op <= warp_op::shfl_xor)
        [[unlikely]]
        fault(vantorel::format("{} with width {}, which is not a power of two up to 32", op_name(op), width));
    self.op = op;
    self.mask = mask;
    self.value = payload != nullptr ? reinterpret_cast<std::uintptr_t>(payload) : value;
    self.arg = arg;
    self.width = static_cast<std::uint8_t>(width);
    self.state = lane_state::at_warp;
    warps_[w].arrived |= bit;
    try_complete(w, mask);
    suspend(self);
    return self.result;
}

// Lanes of the caller's warp that have not ended.
std::uint32_t block_runner::active_mask() const { return warps_[current().linear / 32].live; }

// Each release of a warp gets its own key, so lane order can differ between releases. With ahead,
// walking from 31 down and pushing to the front leaves the lanes at the head of the queue in the
// order a plain push would leave them at the tail.
void block_runner::release_warp(unsigned warp, std::uint32_t lanes, bool ahead) {
    const std::uint32_t key = order_.key(warp, warps_[warp].releases++);
    lane* const group = &lanes_[warp * 32];
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned l = order_.lane(ahead ? 31 - i : i, key);
        if ((lanes >> l & 1) == 0) continue;
        group[l].state = lane_state::ready;
        if (ahead)
            push_front(l + warp * 32);
        else
            push(l + warp * 32);
    }
}

// Warps are queued in order_'s warp order; ended lanes are left out.
void block_runner::release_block() {
    for (unsigned i = 0; i < warps_.size(); ++i) {
        const unsigned w = order_.warp(i);
        release_warp(w, warps_[w].live, false);
    }
}

// Only live lanes of the mask are needed: with mask 0xf and lane 3 ended, need is 0x7. If the
// needed lanes disagree on mask or op, nothing completes and they stay parked until run reports
// the stall. Arrived bits are cleared before compute so they cannot complete twice.
bool block_runner::try_complete(unsigned warp, std::uint32_t mask) {
    warp_state& ws = warps_[warp];
    const std::uint32_t need = mask & ws.live;
    if (need == 0 || (ws.arrived & need) != need) return false;
    lane* const group = &lanes_[warp * 32];
    const warp_op op = group[std::countr_zero(need)].op;
    bool same = true;
    for_each_bit(need, [&](unsigned l) { same = same && group[l].mask == mask && group[l].op == op; });
    if (!same) return false;  // mismatched masks: the stall report names them
    ws.arrived &= ~need;
    compute(warp, need);
    release_warp(warp, need, order_.runs_ahead(warp));
    return true;
}

void block_runner::compute(unsigned warp, std::uint32_t lanes) {
    lane* const group = &lanes_[warp * 32];
    // The op is read from the lowest lane; try_complete has checked that all agree.
    const warp_op op = group[std::countr_zero(lanes)].op;
    switch (op) {
        case warp_op::sync:
            break;
        case warp_op::shfl_idx:
        case warp_op::shfl_up:
        case warp_op::shfl_down:
        case warp_op::shfl_xor:
            for_each_bit(lanes, [&](unsigned l) {
                lane& x = group[l];
                const int width = x.width;
                const unsigned src = shuffle_source(op, l, static_cast<unsigned>(x.arg), static_cast<unsigned>(width));
                // A lane outside the collective has no value to give.
                x.result = (lanes >> src & 1) ? group[src].value : poison;
            });
            break;
        case warp_op::vote_all:
        case warp_op::vote_any:
        case warp_op::ballot: {
            std::uint32_t yes = 0;
            // Lanes 0x0f with nonzero values at lanes 0 and 2 give yes 0x5: ballot 5, all 0, any
            // 1. all compares against the participating lanes only.
            for_each_bit(lanes, [&](unsigned l) { yes |= group[l].value != 0 ? 1u << l : 0u; });
            const std::uint64_t r = op == warp_op::ballot ? yes : op == warp_op::vote_all ? yes == lanes : yes != 0;
            for_each_bit(lanes, [&](unsigned l) { group[l].result = r; });
            break;
        }
        case warp_op::match_any:
            // Each lane gets the mask of participating lanes whose value equals its own, in a
            // pairwise pass over the lanes.
            for_each_bit(lanes, [&](unsigned l) {
                std::uint32_t same = 0;
                for_each_bit(lanes, [&](unsigned k) { same |= group[k].value == group[l].value ? 1u << k : 0u; });
                group[l].result = same;
            });
            break;
        case warp_op::reduce_add:
        case warp_op::reduce_min:
        case warp_op::reduce_max:
        case warp_op::reduce_and:
        case warp_op::reduce_or:
        case warp_op::reduce_xor: {
            // Reductions work on the low 32 bits; the lowest lane's arg picks signed min and max,
            // the first lane seeds r, and add wraps modulo 2^32.
            const bool is_signed = group[std::countr_zero(lanes)].arg != 0;
            std::uint32_t r = 0;
            bool first = true;
            for_each_bit(lanes, [&](unsigned l) {
                const auto v = static_cast<std::uint32_t>(group[l].value);
                if (first) {
                    r = v, first = false;
                    return;
                }
                switch (op) {
                    case warp_op::reduce_add:
                        r += v;
                        break;
                    case warp_op::reduce_and:
                        r &= v;
                        break;
                    case warp_op::reduce_or:
                        r |= v;
                        break;
                    case warp_op::reduce_xor:
                        r ^= v;
                        break;
                    case warp_op::reduce_min:
                        r = is_signed ? static_cast<std::uint32_t>(
                                            std::min(static_cast<std::int32_t>(r), static_cast<std::int32_t>(v)))
                                      : std::min(r, v);
                        break;
                    default:
                        r = is_signed ? static_cast<std::uint32_t>(
                                            std::max(static_cast<std::int32_t>(r), static_cast<std::int32_t>(v)))
                                      : std::max(r, v);
                        break;
                }
            });
            for_each_bit(lanes, [&](unsigned l) { group[l].result = r; });
            break;
        }
        case warp_op::mma_bf16:
        case warp_op::mma_f16:
        case warp_op::ldmatrix: {
            // Tensor ops require the whole warp, live or not: a warp with an ended lane faults
            // here.
            if (lanes != 0xffffffffu)
                fault(vantorel::format("{} needs all 32 lanes of warp {}, but only lanes {:#010x} take part",
                                       op_name(op), warp, lanes));
            void* operands[32];
            // For these ops each lane's value is its payload pointer, passed on as its operand.
            for (unsigned l = 0; l < 32; ++l) operands[l] = reinterpret_cast<void*>(group[l].value);
            if (op == warp_op::ldmatrix) {
                complete_ldmatrix(operands, *this);
            } else {
                complete_mma(op == warp_op::mma_bf16, operands);
                if (counting_ != nullptr) [[unlikely]]
                    counting_->mma();
            }
            break;
        }
    }
}

std::string block_runner::describe_wait(const lane& l) const {
    switch (l.state) {
        case lane_state::at_barrier:
            return vantorel::format("waits at __syncthreads ({})", site_text(l.site));
        case lane_state::at_warp:
            return vantorel::format("waits in {} with mask {:#010x}", op_name(l.op), l.mask);
        case lane_state::done:
            return "has ended";
        case lane_state::ready:
            break;
    }
    return "is running";
}

// Reports the first warp-waiting lane with a needed partner that is not waiting in the same op and
// mask; otherwise a generic stall message with the ended count.
std::string block_runner::describe_stall() const {
    for (unsigned i = 0; i < threads_; ++i) {
        const lane& l = lanes_[i];
        if (l.state != lane_state::at_warp) continue;
        const unsigned w = i / 32;
        const std::uint32_t need = l.mask & warps_[w].live;
        for (unsigned k = 0; k < 32; ++k) {
            if ((need >> k & 1) == 0) continue;
            const lane& other = lanes_[w * 32 + k];
            if (other.state == lane_state::at_warp && other.mask == l.mask && other.op == l.op) continue;
            return vantorel::format(
                "mismatched warp collective: lane {} of warp {} waits in {} with mask {:#010x}, "
                "but lane {} {}",
                i % 32, w, op_name(l.op), l.mask, k, describe_wait(other));
        }
    }
    return vantorel::format("the block stalled with {} of {} threads ended", ended_, threads_);
}

// The end check subtracts only after offset <= shared_bytes_ holds, so offset + bytes never
// overflows: with 1024 bytes, offset 1000 and 32 bytes, 32 > 24 faults.
void* block_runner::dynamic_shared(std::size_t offset, std::size_t bytes, std::size_t alignment) {
    if (alignment > shared_alignment)
        fault(vantorel::format("dynamic shared memory is 16-byte aligned; {}-byte alignment was asked", alignment));
    if (offset % alignment != 0)
        fault(vantorel::format("dynamic shared memory offset {} is not a multiple of {}", offset, alignment));
    if (offset > shared_bytes_ || bytes > shared_bytes_ - offset)
        fault(vantorel::format("dynamic shared memory [{}, {}) is out of bounds: the launch has {} bytes", offset,
                               offset + bytes, shared_bytes_));
    return shared_base_ + offset;
}

void block_runner::check_shared(const void* p, std::size_t bytes, const char* what) const {
    const auto* b = static_cast<const std::byte*>(p);
    // Only pointers inside the shared allocation are checked; any other pointer passes untouched.
    if (b < shared_alloc_ || b >= shared_alloc_ + shared_capacity_) return;
    if (b < shared_base_ || b + bytes > shared_base_ + shared_bytes_)
        fault(
            vantorel::format("{} at dynamic shared memory offset {} ({} bytes) is out of bounds: the launch has {} "
                             "bytes",
                             what, b - shared_base_, bytes, shared_bytes_));
}

// The copy is only recorded here and done by async_wait_group. Bytes beyond src_bytes are
// zero-filled, and the source alignment is checked only when bytes are read.
void block_runner::async_copy(void* dst, const void* src, int copy_bytes, int src_bytes) {
    lane& self = current();
    if (copy_bytes != 4 && copy_bytes != 8 && copy_bytes != 16)
        fault(vantorel::format("cp.async of {} bytes (4, 8 or 16)", copy_bytes));
    if (src_bytes < 0 || src_bytes > copy_bytes)
        fault(vantorel::format("cp.async src-size {} outside [0, {}]", src_bytes, copy_bytes));
    if (reinterpret_cast<std::uintptr_t>(dst) % copy_bytes != 0)
        fault(vantorel::format("cp.async destination {} is not {}-byte aligned", dst, copy_bytes));
    if (src_bytes > 0 && reinterpret_cast<std::uintptr_t>(src) % copy_bytes != 0)
        fault(vantorel::format("cp.async source {} is not {}-byte aligned", src, copy_bytes));
    check_shared(dst, static_cast<std::size_t>(copy_bytes), "cp.async destination");
    // What a destination holds while its copy is in flight is undefined: a
    // read that a barrier should have kept before the issue or after the
    // wait sees NaN bytes, not the old or the new contents.
    std::memset(dst, 0xff, static_cast<std::size_t>(copy_bytes));
    if (counting_ != nullptr) [[unlikely]] {
        counting_->global(src, static_cast<std::size_t>(src_bytes), false);
        counting_->shared(shared_kind::async_copy, self.linear, dst, static_cast<std::size_t>(copy_bytes));
    }
    // Tagged with the lane's current group number; copies are appended in nondecreasing group
    // order, which async_wait_group relies on.
    self.copies.push_back(
        {dst, src, self.open_group, static_cast<std::uint8_t>(copy_bytes), static_cast<std::uint8_t>(src_bytes)});
}

// Committing closes the open group; later copies take the next number.
void block_runner::async_commit_group() { ++current().open_group; }

// Completes, in issue order, every copy older than open_group - pending: with open_group 3 and
// pending 1, groups 0 and 1 are copied and group 2 stays. Uncommitted copies carry open_group
// itself, so even wait_group(0) leaves them.
void block_runner::async_wait_group(int pending) {
    lane& self = current();
    if (pending < 0) fault("cp.async.wait_group with a negative count");
    // Too few groups committed to leave anything to wait for.
    if (self.open_group <= static_cast<std::uint32_t>(pending)) return;
    const std::uint32_t limit = self.open_group - static_cast<std::uint32_t>(pending);
    std::size_t done = 0;
    for (; done < self.copies.size() && self.copies[done].group < limit; ++done) {
        const pending_copy& c = self.copies[done];
        if (c.src_bytes > 0) std::memcpy(c.dst, c.src, c.src_bytes);
        std::memset(static_cast<std::byte*>(c.dst) + c.src_bytes, 0, c.copy_bytes - c.src_bytes);
    }
    self.copies.erase(self.copies.begin(), self.copies.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace vantorel::simt::detail

namespace vantorel::simt {
using detail::block_runner;

// The builtins kernels call forward to block_runner::running().
int block_barrier(barrier_op op, int predicate, std::source_location site) {
    return block_runner::running().barrier(op, predicate, site);
}
std::uint64_t warp_collective(warp_op op, std::uint32_t mask, std::uint64_t value, int arg, int width, void* payload) {
    return block_runner::running().collective(op, mask, value, arg, width, payload);
}
std::uint32_t active_mask() { return block_runner::running().active_mask(); }
void* dynamic_shared(std::size_t offset, std::size_t bytes, std::size_t alignment) {
    return block_runner::running().dynamic_shared(offset, bytes, alignment);
}
std::size_t dynamic_shared_bytes() { return block_runner::running().dynamic_shared_bytes(); }
void async_copy(void* shared_dst, const void* global_src, int copy_bytes, int src_bytes) {
    block_runner::running().async_copy(shared_dst, global_src, copy_bytes, src_bytes);
}
void async_commit_group() { block_runner::running().async_commit_group(); }
void async_wait_group(int pending) { block_runner::running().async_wait_group(pending); }
// Goes through fault so a kernel's own error carries the kernel name and block index.
void kernel_fault(const char* what) { block_runner::running().fault(what); }
// Count of blocks started by this thread's runner.
std::uint64_t block_serial() { return block_runner::running().serial(); }

}  // namespace vantorel::simt
