#include "device/host_allocations.h"

#include "check.h"
#include "device/host_control.h"

#include <c10/core/CPUAllocator.h>

#include <atomic>

namespace vantorel::device::host {
namespace {

// Above the default allocator's, so that both swaps are taken.
constexpr std::uint8_t priority = 100;

// The CPU allocator's own deleter, which registered memory is handed back to.
std::atomic<c10::DeleterFnPtr> inner_deleter{nullptr};

void registered_delete(void* p) {
    note_free(p);
    inner_deleter.load()(p);
}

}  // namespace

host_allocations::host_allocations() : inner_(c10::GetCPUAllocator()) {
    VANTOREL_CHECK(inner_deleter.load() == nullptr || inner_deleter.load() == inner_->raw_deleter());
    inner_deleter = inner_->raw_deleter();
    c10::SetCPUAllocator(this, priority);
}

host_allocations::~host_allocations() { c10::SetCPUAllocator(inner_, priority); }

c10::DataPtr host_allocations::allocate(std::size_t n) {
    c10::DataPtr d = inner_->allocate(n);
    // Only memory whose context is its address and whose deleter is the
    // allocator's own can be handed back: anything else goes unregistered.
    const c10::DeleterFnPtr own = inner_deleter.load();
    if (own != nullptr && d.get() != nullptr && d.get() == d.get_context() &&
        d.compare_exchange_deleter(own, &registered_delete))
        note_allocation(d.get(), n);
    return d;
}

c10::DeleterFnPtr host_allocations::raw_deleter() const {
    return inner_deleter.load() != nullptr ? &registered_delete : nullptr;
}

void host_allocations::copy_data(void* dest, const void* src, std::size_t count) const {
    inner_->copy_data(dest, src, count);
}

}  // namespace vantorel::device::host
