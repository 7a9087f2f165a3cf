#pragma once
// PyTorch's CPU allocator, replaced while a test holds this object by one
// that fails the next allocation once armed, with the out-of-memory error an
// exhausted host raises. On the host backend the engine's device tensors are
// CPU tensors too, so arm it right before the allocation it is meant for.
#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <atomic>

namespace vantorel::testing {

class failing_cpu_allocator final : public c10::Allocator {
public:
    failing_cpu_allocator() : inner_(c10::GetCPUAllocator()) { c10::SetCPUAllocator(this, priority); }
    ~failing_cpu_allocator() override { c10::SetCPUAllocator(inner_, priority); }
    failing_cpu_allocator(const failing_cpu_allocator&) = delete;
    failing_cpu_allocator& operator=(const failing_cpu_allocator&) = delete;

    // The next allocation, on any thread, fails.
    void arm() { armed_ = true; }
    bool armed() const { return armed_; }
    int failures() const { return failures_; }

    c10::DataPtr allocate(std::size_t n) override {
        if (armed_.exchange(false)) {
            ++failures_;
            TORCH_CHECK_WITH(OutOfMemoryError, false, "failing_cpu_allocator: ", n, " bytes refused");
        }
        return inner_->allocate(n);
    }
    c10::DeleterFnPtr raw_deleter() const override { return inner_->raw_deleter(); }
    void copy_data(void* dest, const void* src, std::size_t count) const override {
        inner_->copy_data(dest, src, count);
    }

private:
    // Above the default allocator's, so both swaps are taken.
    static constexpr std::uint8_t priority = 100;
    c10::Allocator* inner_;
    std::atomic<bool> armed_{false};
    std::atomic<int> failures_{0};
};

}  // namespace vantorel::testing
