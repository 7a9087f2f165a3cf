#pragma once
// Launch-side helpers of the attention kernels, for kernel sources (.cu).
#include "device/launch.cuh"
#include "kernels/attn_common.h"

#include <cstddef>

namespace vantorel::attn {

// Raises the kernel's dynamic shared-memory limit to `bytes`. Instances above
// the default 48 KiB call it right before every launch: the attribute is set
// each time, never remembered.
template <class Kernel>
void allow_shared_memory(Kernel kernel, std::size_t bytes) {
    const device::error e = device::set_max_dynamic_shared_memory(kernel, static_cast<int>(bytes));
    if (e != device::error::success) raise_cuda_error(e);
}

}  // namespace vantorel::attn
