#include "pinned.h"

#include "device/device.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <c10/util/Exception.h>

#include <algorithm>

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
    void* p = nullptr;
    if (const device::error e = device::alloc_pinned(&p, bytes); e != device::error::success) {
        (void)device::get_last_error();
        TORCH_CHECK_WITH(OutOfMemoryError, false, "pinned: cannot pin ", bytes, " bytes: ", device::error_string(e));
    }
    return at::for_blob(p, sizes)
        .deleter([](void* q) { free_pinned_memory(q, "a pinned tensor"); })
        .options(options)
        .make_tensor();
#endif
}

void free_pinned_memory(void* p, const char* what) noexcept {
    const device::error e = device::free_pinned(p);
    if (e == device::error::success) return;
    (void)device::get_last_error();
    try {
        TORCH_WARN("cannot free ", what, ": ", device::error_string(e));
    } catch (...) {
        // A handler that turns warnings into errors has nowhere to raise to here.
    }
}

}  // namespace vantorel
