#include "device/tensor.h"

#include "check.h"
#include "cuda_check.h"
#include "device/device.h"

#include <ATen/ops/empty.h>

namespace vantorel::device {
namespace {

// A 2-D tensor whose rows are contiguous, each a whole stride apart.
bool rows_of_matrix(const at::Tensor& t) { return t.dim() == 2 && t.stride(1) == 1 && t.stride(0) >= t.size(1); }

}  // namespace

#if defined(VANTOREL_BACKEND_CUDA)
bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }
bool is_pinned(const at::Tensor& t) { return t.is_pinned(); }
at::Device torch_device(int device_index) {
    return at::Device(at::kCUDA, static_cast<c10::DeviceIndex>(device_index));
}
#else
bool is_device_tensor(const at::Tensor& t) { return t.device().is_cpu(); }
// By the storage, as PyTorch does, so that an empty view of pinned memory counts.
bool is_pinned(const at::Tensor& t) {
    return t.device().is_cpu() && t.has_storage() && is_pinned(t.storage().data());
}
at::Device torch_device(int) { return at::Device(at::kCPU); }
#endif

#if defined(VANTOREL_BACKEND_CUDA)
// PyTorch's copies record their stream on a pinned block of its caching
// host allocator, so that a block freed right after queuing is not handed
// out again before the copy has run.
at::Tensor copy_to_device(const at::Tensor& host, const at::Device& device) {
    VANTOREL_CHECK(host.device().is_cpu() && host.is_contiguous());
    return host.to(device, host.scalar_type(), /*non_blocking=*/true);
}

void copy_to_device(const at::Tensor& host, const at::Tensor& to) {
    VANTOREL_CHECK(host.device().is_cpu() && host.is_contiguous() && (to.is_contiguous() || rows_of_matrix(to)) &&
                   host.scalar_type() == to.scalar_type() && host.sizes() == to.sizes());
    to.copy_(host, /*non_blocking=*/true);
}

void copy_to_host(const at::Tensor& from, const at::Tensor& to) {
    VANTOREL_CHECK(to.device().is_cpu() && to.is_contiguous() && from.is_contiguous() &&
                   from.scalar_type() == to.scalar_type() && from.sizes() == to.sizes());
    to.copy_(from, /*non_blocking=*/true);
}
#else
// Through the device layer's copies, which count them.
at::Tensor copy_to_device(const at::Tensor& host, const at::Device& device) {
    VANTOREL_CHECK(host.device().is_cpu() && host.is_contiguous());
    at::Tensor out = at::empty(host.sizes(), at::TensorOptions().dtype(host.scalar_type()).device(device));
    copy_to_device(host, out);
    return out;
}

void copy_to_device(const at::Tensor& host, const at::Tensor& to) {
    VANTOREL_CHECK(host.device().is_cpu() && host.is_contiguous() && (to.is_contiguous() || rows_of_matrix(to)) &&
                   host.scalar_type() == to.scalar_type() && host.sizes() == to.sizes());
    const std::size_t bytes = host.nbytes();
    if (bytes == 0) return;
    if (to.is_contiguous()) {
        VANTOREL_CUDA_CHECK(memcpy_async(to.data_ptr(), host.const_data_ptr(), bytes, copy_kind::host_to_device,
                                         current_stream(current_device())));
        return;
    }
    const auto row = static_cast<std::size_t>(to.size(1) * to.element_size());
    VANTOREL_CUDA_CHECK(memcpy_2d_async(to.data_ptr(), static_cast<std::size_t>(to.stride(0) * to.element_size()),
                                        host.const_data_ptr(), row, row, static_cast<std::size_t>(to.size(0)),
                                        copy_kind::host_to_device, current_stream(current_device())));
}

void copy_to_host(const at::Tensor& from, const at::Tensor& to) {
    VANTOREL_CHECK(to.device().is_cpu() && to.is_contiguous() && from.is_contiguous() &&
                   from.scalar_type() == to.scalar_type() && from.sizes() == to.sizes());
    if (const std::size_t bytes = to.nbytes(); bytes > 0)
        VANTOREL_CUDA_CHECK(memcpy_async(to.data_ptr(), from.const_data_ptr(), bytes, copy_kind::device_to_host,
                                         current_stream(current_device())));
}
#endif

}  // namespace vantorel::device
