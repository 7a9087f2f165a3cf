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
bool is_pinned(const at::Tensor& t) { return t.device().is_cpu() && is_pinned(t.data_ptr()); }
at::Device torch_device(int) { return at::Device(at::kCPU); }
#endif

}  // namespace vantorel::device
