#include "device/tensor.h"

#include "device/device.h"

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

}  // namespace vantorel::device
