#pragma once
// Execution contexts with their own stacks (Boost.Context's fcontext), and the
// one switch routine everything goes through, so the sanitizer annotations
// live in a single place. The switch is inline: it is the emulator's hot path.
#include <boost/context/detail/fcontext.hpp>

#include <cstddef>

#if defined(VANTOREL_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VANTOREL_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// For a function that a fiber enters and never returns from (its entry, and
// the way it leaves for good): TSan records every call of a fiber and drops
// a frame only when its function returns, so a fiber reused for run after
// run would pile up those frames until TSan fails. Left uninstrumented, they
// record nothing; what they call returns and is checked as usual.
#if defined(VANTOREL_TSAN)
#define VANTOREL_FIBER_NEVER_RETURNS __attribute__((no_sanitize("thread")))
#else
#define VANTOREL_FIBER_NEVER_RETURNS
#endif

namespace vantorel::simt::detail {

// Kernels keep small register arrays (a few KiB at most); ASan grows frames
// with redzones, TSan with its instrumentation calls.
#if defined(VANTOREL_ASAN)
inline constexpr std::size_t fiber_stack_bytes = 512 * 1024;
#elif defined(VANTOREL_TSAN)
inline constexpr std::size_t fiber_stack_bytes = 128 * 1024;
#else
inline constexpr std::size_t fiber_stack_bytes = 64 * 1024;
#endif

// An mmap'ed stack with an inaccessible guard page below it, so an overflow
// faults instead of overwriting a neighbour. Stacks of one block start at
// different offsets (their colour) so their hot top frames do not all fall
// into the same cache sets.
class fiber_stack {
public:
    explicit fiber_stack(std::size_t colour);
    ~fiber_stack();
    fiber_stack(const fiber_stack&) = delete;
    fiber_stack& operator=(const fiber_stack&) = delete;

    void* top() const { return top_; }
    void* bottom() const { return base_; }
    std::size_t size() const { return static_cast<std::size_t>(top_ - base_); }

private:
    char* mapping_;
    char* base_;
    char* top_;
    std::size_t bytes_;
};

// A suspended context. The OS thread's own context (the scheduler) is a fiber
// without a stack of ours; under ASan its bounds are learned at the first switch.
struct fiber {
    boost::context::detail::fcontext_t context = nullptr;
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
#if defined(VANTOREL_ASAN)
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* asan_fake_stack = nullptr;
#endif
#if defined(VANTOREL_TSAN)
    void* tsan_fiber = nullptr;
    bool owns_tsan_fiber = false;
#endif

    fiber() = default;
    fiber(const fiber&) = delete;
    fiber& operator=(const fiber&) = delete;
    ~fiber();
};

// Makes f start entry(arg) on stack s at its next switch. entry must never
// return: it leaves with finish_and_switch. A stack that ran a fiber before
// is marked reused (ASan still holds the redzones of its last frames).
void prepare(fiber& f, fiber_stack& s, void (*entry)(void*), void* arg, bool reused);

// Binds the calling OS thread's context to f (the target of switches back).
void adopt_current_thread(fiber& f);

// What a switch hands to the context it resumes.
struct handoff {
    fiber* from;
    fiber* to;
};

[[gnu::always_inline]] inline void before_switch(fiber& from, fiber& to, bool from_finishes) {
#if defined(VANTOREL_ASAN)
    __sanitizer_start_switch_fiber(from_finishes ? nullptr : &from.asan_fake_stack, to.stack_bottom, to.stack_size);
#endif
#if defined(VANTOREL_TSAN)
    __tsan_switch_to_fiber(to.tsan_fiber, 0);  // 0: the switch orders the two fibers
#endif
    (void)from;
    (void)to;
    (void)from_finishes;
}

// Runs on the resumed side: records the suspended context of the one that
// switched to us (and, under ASan, learns its stack bounds).
[[gnu::always_inline]] inline void after_switch(boost::context::detail::transfer_t t) {
    auto* h = static_cast<handoff*>(t.data);
    h->from->context = t.fctx;
#if defined(VANTOREL_ASAN)
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(h->to->asan_fake_stack, &bottom, &size);
    if (h->from->stack_bottom == nullptr) {
        h->from->stack_bottom = bottom;
        h->from->stack_size = size;
    }
#endif
}

// Suspends from and resumes to; returns when some context switches back to from.
[[gnu::always_inline]] inline void switch_fiber(fiber& from, fiber& to) {
    handoff h{&from, &to};
    before_switch(from, to, false);
    after_switch(boost::context::detail::jump_fcontext(to.context, &h));
}

// Leaves from for good (its stack may be reused by prepare afterwards).
[[noreturn]] VANTOREL_FIBER_NEVER_RETURNS void finish_and_switch(fiber& from, fiber& to);

}  // namespace vantorel::simt::detail
