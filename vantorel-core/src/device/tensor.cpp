#include "device/tensor.h"

#include "check.h"
#include "cuda_check.h"
#include "device/device.h"

#include <ATen/ops/empty.h>

namespace vantorel::device {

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

at::Tensor copy_to_device(const at::Tensor& host, const at::Device& device) {
    VANTOREL_CHECK(host.device().is_cpu() && host.is_contiguous());
    at::Tensor out = at::empty(host.sizes(), at::TensorOptions().dtype(host.scalar_type()).device(device));
    if (const std::size_t bytes = host.nbytes(); bytes > 0)
        VANTOREL_CUDA_CHECK(memcpy_async(out.data_ptr(), host.const_data_ptr(), bytes, copy_kind::host_to_device,
                                         current_stream(device.has_index() ? device.index() : current_device())));
    return out;
}

}  // namespace vantorel::device
