// The global allocation functions of a test program, replaced so that a
// test can make chosen allocations fail.
#include "allocation_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Per-thread countdown; 0 or below means disarmed.
thread_local int fail_in = 0;
std::atomic<bool> fail_foreign{false};
std::atomic<std::thread::id> arming_thread;

void* allocate(std::size_t size) {
    // The allocation that brings the count to zero throws, so fail_allocation_in(1) fails the very
    // next one.
    if (fail_in > 0 && --fail_in == 0) throw std::bad_alloc();
    // The relaxed load is a cheap check; exchange(false) lets only one foreign thread throw, and
    // the arming thread never does.
    if (fail_foreign.load(std::memory_order_relaxed) && std::this_thread::get_id() != arming_thread.load() &&
        fail_foreign.exchange(false))
        throw std::bad_alloc();
    // A zero-byte request asks malloc for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void vantorel::testing::fail_allocation_in(int n) { fail_in = n; }

void vantorel::testing::fail_foreign_allocation(bool armed) {
    arming_thread = std::this_thread::get_id();
    fail_foreign = armed;
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms go straight to malloc, so neither arming affects them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
