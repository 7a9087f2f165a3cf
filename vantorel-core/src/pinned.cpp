#include "pinned.h"

#include "device/device.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <memory>

namespace vantorel {

at::Tensor pinned(at::IntArrayRef sizes, at::ScalarType dtype) {
    const at::TensorOptions options = at::TensorOptions().dtype(dtype).device(at::kCPU);
#if defined(VANTOREL_BACKEND_CUDA)
    return at::empty(sizes, options.pinned_memory(true));
#else
    // PyTorch's pinned allocator needs a GPU; the device layer pins on host.
    // At least one byte is pinned, so that an empty tensor is pinned too.
    const std::size_t bytes =
        std::max<std::size_t>(1, static_cast<std::size_t>(c10::multiply_integers(sizes)) * c10::elementSize(dtype));
    struct block {
        void* start = nullptr;
        int device;  // where alloc_pinned pins it
    };
    auto owned = std::make_unique<block>(block{.device = device::current_device()});
    if (const device::error e = device::alloc_pinned(&owned->start, bytes); e != device::error::success) {
        (void)device::get_last_error();
        TORCH_CHECK_WITH(OutOfMemoryError, false, "pinned: cannot pin ", bytes, " bytes: ", device::error_string(e));
    }
    void* const start = owned->start;
    return at::for_blob(start, sizes)
        .context(owned.release(),
                 [](void* b) {
                     const std::unique_ptr<block> pinned_block(static_cast<block*>(b));
                     free_pinned_memory(pinned_block->start, pinned_block->device, "a pinned tensor");
                 })
        .options(options)
        .make_tensor();
#endif
}

void free_pinned_memory(void* p, int device_index, const char* what) noexcept {
    const device::error e = device::free_pinned(p, device_index);
    if (e == device::error::success) return;
    (void)device::get_last_error();
    try {
        TORCH_WARN("cannot free ", what, ": ", device::error_string(e));
    } catch (...) {
        // A handler that turns warnings into errors has nowhere to raise to here.
    }
}

}  // namespace vantorel
