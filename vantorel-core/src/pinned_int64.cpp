#include "pinned_int64.h"

#include "check.h"
#include "device/device.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstring>

namespace vantorel {

at::Tensor pinned_int64(std::span<const std::int64_t> values) {
    VANTOREL_CHECK(values.size() % 3 == 0);
    const auto rows = static_cast<std::int64_t>(values.size() / 3);
    // At least one row is allocated, so that an empty table still has pinned
    // data that is_pinned recognises.
    const std::int64_t allocated = std::max<std::int64_t>(rows, 1);
#if defined(VANTOREL_BACKEND_CUDA)
    at::Tensor table = at::empty({allocated, 3}, at::TensorOptions().dtype(at::kLong).pinned_memory(true));
#else
    // PyTorch's pinned allocator needs a GPU; the device layer pins on host.
    void* p = nullptr;
    const std::size_t bytes = static_cast<std::size_t>(allocated) * 3 * sizeof(std::int64_t);
    if (const device::error e = device::alloc_pinned(&p, bytes); e != device::error::success) {
        (void)device::get_last_error();
        TORCH_CHECK_WITH(OutOfMemoryError, false, "pinned_int64: cannot pin ", bytes,
                         " bytes: ", device::error_string(e));
    }
    at::Tensor table = at::for_blob(p, {allocated, 3})
                           .deleter([](void* q) { (void)device::free_pinned(q); })
                           .options(at::TensorOptions().dtype(at::kLong).device(at::kCPU))
                           .make_tensor();
#endif
    if (!values.empty())
        std::memcpy(table.data_ptr<std::int64_t>(), values.data(), values.size() * sizeof(std::int64_t));
    return table.narrow(0, 0, rows);
}

}  // namespace vantorel
