/*
 * Provides the guarded stacks and sanitizer bookkeeping behind the fibers. prepare aims a fiber's
 * fcontext at a fiber_stack, so that its first switch lands in trampoline, which records who
 * switched in and then calls the entry. An entry never returns; it leaves through
 * finish_and_switch, after which prepare may reuse the fiber and stack, keeping any TSan fiber it
 * created before.
 */
#include "simt/fiber.h"

#include "check.h"

#include <boost/context/detail/fcontext.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(VANTOREL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace vantorel::simt::detail {
namespace ctx = boost::context::detail;

namespace {

std::size_t page_bytes() {
    static const std::size_t bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

// Reads its own fiber from the handoff before after_switch, which stores the suspended context
// into the fiber that switched here.
VANTOREL_FIBER_NEVER_RETURNS void trampoline(ctx::transfer_t t) {
    fiber* self = static_cast<handoff*>(t.data)->to;
    after_switch(t);
    self->entry(self->arg);
    VANTOREL_CHECK(!"a fiber's entry returned");
}

}  // namespace

constexpr std::size_t colour_span = 8192;

fiber_stack::fiber_stack(std::size_t colour) : bytes_(fiber_stack_bytes + colour_span) {
    const std::size_t guard = page_bytes();
    void* p =
        ::mmap(nullptr, bytes_ + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mapping_ = static_cast<char*>(p);
    VANTOREL_CHECK(::mprotect(mapping_, guard, PROT_NONE) == 0);
    base_ = mapping_ + guard;
    // Colour moves the top down by a multiple of 64 below colour_span: colour 1 gives 1088 bytes
    // and colour 8 gives 8704 % 8192 = 512, so at least fiber_stack_bytes + 64 bytes stay usable.
    top_ = base_ + bytes_ - colour * 17 * 64 % colour_span;
}

fiber_stack::~fiber_stack() {
#if defined(VANTOREL_ASAN)
    // The redzones of the last frames stay in ASan's shadow after munmap, and
    // the memory may come back as another thread's stack or thread-locals.
    ASAN_UNPOISON_MEMORY_REGION(base_, bytes_);
#endif
    ::munmap(mapping_, bytes_ + page_bytes());
}

fiber::~fiber() {
#if defined(VANTOREL_TSAN)
    // Only a TSan fiber that prepare created is destroyed; one taken from the thread by
    // adopt_current_thread is left alone.
    if (owns_tsan_fiber && tsan_fiber != nullptr) __tsan_destroy_fiber(tsan_fiber);
#endif
}

void prepare(fiber& f, fiber_stack& s, void (*entry)(void*), void* arg, bool reused) {
#if defined(VANTOREL_ASAN)
    // A finished fiber never returned from its last frames: clear their redzones.
    if (reused) ASAN_UNPOISON_MEMORY_REGION(s.bottom(), s.size());
#endif
    (void)reused;
    f.context = ctx::make_fcontext(s.top(), s.size(), trampoline);
#if defined(VANTOREL_ASAN)
    f.stack_bottom = s.bottom();
    f.stack_size = s.size();
    f.asan_fake_stack = nullptr;
#endif
    f.entry = entry;
    f.arg = arg;
#if defined(VANTOREL_TSAN)
    if (f.tsan_fiber == nullptr) {
        f.tsan_fiber = __tsan_create_fiber(0);
        f.owns_tsan_fiber = true;
    }
#endif
}

void adopt_current_thread(fiber& f) {
#if defined(VANTOREL_TSAN)
    f.tsan_fiber = __tsan_get_current_fiber();
    f.owns_tsan_fiber = false;
#endif
    (void)f;
}

VANTOREL_FIBER_NEVER_RETURNS void finish_and_switch(fiber& from, fiber& to) {
    handoff h{&from, &to};
    before_switch(from, to, true);
    ctx::jump_fcontext(to.context, &h);
    VANTOREL_CHECK(!"a finished fiber was resumed");
    __builtin_unreachable();
}

}  // namespace vantorel::simt::detail
