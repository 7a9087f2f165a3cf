#pragma once
// Execution contexts with their own stacks (Boost.Context's fcontext), and the
// one switch routine everything goes through, so the sanitizer annotations
// live in a single place.
#include <cstddef>

namespace vantorel::simt::detail {

// Kernels keep small register arrays (a few KiB at most); sanitizers grow
// frames with redzones, so they get more room.
#if defined(VANTOREL_ASAN) || defined(VANTOREL_TSAN)
inline constexpr std::size_t fiber_stack_bytes = 512 * 1024;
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
    std::size_t size() const { return bytes_; }

private:
    char* mapping_;
    char* base_;
    char* top_;
    std::size_t bytes_;
};

// A suspended context. The OS thread's own context (the scheduler) is a fiber
// without a stack of ours; its bounds are learned at the first switch.
struct fiber {
    void* context = nullptr;  // boost::context::detail::fcontext_t
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* asan_fake_stack = nullptr;
    void* tsan_fiber = nullptr;
    bool owns_tsan_fiber = false;
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;

    fiber() = default;
    fiber(const fiber&) = delete;
    fiber& operator=(const fiber&) = delete;
    ~fiber();
};

// Makes f start entry(arg) on stack s at its next switch. entry must never
// return: it leaves with finish_and_switch.
void prepare(fiber& f, fiber_stack& s, void (*entry)(void*), void* arg);

// Binds the calling OS thread's context to f (the target of switches back).
void adopt_current_thread(fiber& f);

// Suspends from and resumes to; returns when some context switches back to from.
void switch_fiber(fiber& from, fiber& to);

// Leaves from for good (its stack may be reused by prepare afterwards).
[[noreturn]] void finish_and_switch(fiber& from, fiber& to);

}  // namespace vantorel::simt::detail
