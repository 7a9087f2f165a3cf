#include "kernels/rmsnorm.h"

#include "device/tensor.h"
#include "kernels/element_dispatch.h"
#include "kernels/rmsnorm_launch.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <bit>

namespace vantorel {

at::Tensor rmsnorm_cuda(const at::Tensor& x, const at::Tensor& weight, double eps) {
    TORCH_CHECK(device::is_device_tensor(x) && device::is_device_tensor(weight),
                "rmsnorm: inputs must be CUDA tensors");
    TORCH_CHECK(x.scalar_type() == weight.scalar_type(), "rmsnorm: dtype mismatch");
    TORCH_CHECK(weight.dim() == 1 && weight.size(0) == x.size(-1),
                "rmsnorm: weight must be [dim] matching the last axis of x");

    const at::Tensor xc = x.contiguous();
    const at::Tensor wc = weight.contiguous();
    at::Tensor out = at::empty(xc.sizes(), xc.options());
    const std::int64_t dim = xc.size(-1);
    const element_type type = floating_element_type(xc.scalar_type(), "rmsnorm_cuda");

    // A last axis of size 0 has no mean to take and no rows to count; no rows
    // would request an empty grid. Either way the result is empty.
    if (dim == 0 || xc.numel() == 0) return out;
    const std::int64_t rows = xc.numel() / dim;

    // The tree reduction needs a power of two.
    const unsigned threads = dim <= 1 ? 1 : std::bit_ceil(static_cast<unsigned>(std::min<std::int64_t>(dim, 1024)));
    launch_rmsnorm_kernel(type,
                          {.grid = {static_cast<unsigned>(rows)}, .block = {threads},
                           .shared_bytes = threads * sizeof(float)},
                          xc.data_ptr(), wc.data_ptr(), out.data_ptr(), dim, eps);
    return out;
}

}  // namespace vantorel
