#pragma once
// The host backend's device memory is PyTorch's CPU memory. While a
// host_allocations object lives, every CPU allocation is registered with the
// device layer's stream-order model (host_control.h) under the stream current
// on the allocating thread, as the caching allocator of a GPU files a block
// under the current stream. Only exists in host builds.
#include <c10/core/Allocator.h>

namespace vantorel::device::host {

class host_allocations final : public c10::Allocator {
public:
    host_allocations();
    // Memory allocated meanwhile stays registered until it is freed.
    ~host_allocations() override;
    host_allocations(const host_allocations&) = delete;
    host_allocations& operator=(const host_allocations&) = delete;

    c10::DataPtr allocate(std::size_t n) override;
    c10::DeleterFnPtr raw_deleter() const override;
    void copy_data(void* dest, const void* src, std::size_t count) const override;

private:
    c10::Allocator* inner_;
};

}  // namespace vantorel::device::host
