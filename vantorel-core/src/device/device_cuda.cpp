// The cuda backend: cudart and c10's CUDA part (PyTorch's stream pool and
// current stream, so ATen operators and our kernels share one order).
#include "device/device.h"

#include <c10/cuda/CUDAFunctions.h>
#include <c10/cuda/CUDAStream.h>
#include <c10/cuda/impl/CUDAGuardImpl.h>
#include <ATen/cuda/CUDAContext.h>
#include <cuda_runtime.h>

namespace vantorel::device {
namespace {

error from(cudaError_t e) { return static_cast<error>(static_cast<int>(e)); }

c10::cuda::CUDAStream as_c10(stream s) {
    return c10::cuda::getStreamFromExternal(static_cast<cudaStream_t>(s.handle()),
                                            static_cast<c10::DeviceIndex>(s.device_index()));
}

stream from_c10(const c10::cuda::CUDAStream& s) { return stream(s.stream(), s.device_index()); }

// What c10's CUDAGuard does, so that our guards follow PyTorch's rules: the
// device is made current with ExchangeDevice (which creates its context,
// as using it needs), and restored with uncheckedSetDevice, which never
// throws and calls cudaSetDevice only for a device that has a primary
// context already (MaybeSetDevice; otherwise c10 keeps the index as the
// thread's current device and CUDA stays where it is). A failure there, as
// when cudaGetDevice returns a sticky error, is PyTorch's warning.
int exchange_device(int device_index) {
    return c10::cuda::ExchangeDevice(static_cast<c10::DeviceIndex>(device_index));
}

void restore_device(int device_index) noexcept {
    c10::cuda::impl::CUDAGuardImpl().uncheckedSetDevice(
        c10::Device(c10::DeviceType::CUDA, static_cast<c10::DeviceIndex>(device_index)));
}

struct callback_box {
    callback_fn fn;
    void* user;
};

void CUDART_CB trampoline(cudaStream_t, cudaError_t status, void* box) {
    auto* b = static_cast<callback_box*>(box);
    callback_fn fn = b->fn;
    void* user = b->user;
    delete b;
    fn(from(status), user);
}

}  // namespace

const char* error_string(error e) noexcept { return cudaGetErrorString(static_cast<cudaError_t>(e)); }
error get_last_error() noexcept { return from(cudaGetLastError()); }
error peek_last_error() noexcept { return from(cudaPeekAtLastError()); }

int device_count() { return c10::cuda::device_count(); }

error runtime_status() noexcept {
    int count = 0;
    cudaError_t e = cudaGetDeviceCount(&count);
    int device = 0;
    if (e == cudaSuccess) e = cudaGetDevice(&device);
    (void)cudaGetLastError();
    return from(e);
}

int current_device() { return c10::cuda::current_device(); }

stream default_stream(int device_index) {
    return from_c10(c10::cuda::getDefaultCUDAStream(static_cast<c10::DeviceIndex>(device_index)));
}
stream stream_from_pool(int device_index) {
    return from_c10(c10::cuda::getStreamFromPool(false, static_cast<c10::DeviceIndex>(device_index)));
}
stream current_stream(int device_index) {
    return from_c10(c10::cuda::getCurrentCUDAStream(static_cast<c10::DeviceIndex>(device_index)));
}
// Without an index c10 makes a remembered device CUDA's current one first.
stream current_stream() { return from_c10(c10::cuda::getCurrentCUDAStream()); }

device_guard::device_guard(int device_index) : previous_(exchange_device(device_index)) {}
device_guard::~device_guard() { restore_device(previous_); }

// The current stream is c10's bookkeeping per thread and device: setting it
// calls no CUDA function, so neither can fail.
stream_guard::stream_guard(stream s) : device_(s.device_index()), previous_stream_(current_stream(s.device_index())) {
    c10::cuda::setCurrentCUDAStream(as_c10(s));
}
stream_guard::~stream_guard() { c10::cuda::setCurrentCUDAStream(as_c10(previous_stream_)); }

error memcpy_async(void* dst, const void* src, std::size_t bytes, copy_kind kind, stream s) {
    return from(cudaMemcpyAsync(dst, src, bytes, static_cast<cudaMemcpyKind>(static_cast<int>(kind)),
                                static_cast<cudaStream_t>(s.handle())));
}

error memcpy_2d_async(void* dst, std::size_t dst_pitch, const void* src, std::size_t src_pitch, std::size_t width,
                      std::size_t height, copy_kind kind, stream s) {
    return from(cudaMemcpy2DAsync(dst, dst_pitch, src, src_pitch, width, height,
                                  static_cast<cudaMemcpyKind>(static_cast<int>(kind)),
                                  static_cast<cudaStream_t>(s.handle())));
}

error add_callback(stream s, callback_fn fn, void* user) {
    auto* box = new callback_box{fn, user};
    cudaError_t e = cudaStreamAddCallback(static_cast<cudaStream_t>(s.handle()), trampoline, box, 0);
    if (e != cudaSuccess) delete box;
    return from(e);
}

error synchronize(stream s) { return from(cudaStreamSynchronize(static_cast<cudaStream_t>(s.handle()))); }

error wait_stream(stream waiting, stream on) {
    // An event is recorded on a stream of its own device.
    const device_guard on_device(on.device_index());
    cudaEvent_t event = nullptr;
    if (const cudaError_t e = cudaEventCreateWithFlags(&event, cudaEventDisableTiming); e != cudaSuccess)
        return from(e);
    cudaError_t e = cudaEventRecord(event, static_cast<cudaStream_t>(on.handle()));
    if (e == cudaSuccess) e = cudaStreamWaitEvent(static_cast<cudaStream_t>(waiting.handle()), event, 0);
    // The wait holds what it needs of the event: it may go at once.
    const cudaError_t destroyed = cudaEventDestroy(event);
    return from(e != cudaSuccess ? e : destroyed);
}

// Work in the current device's context: a device that a guard only
// remembered (c10's deferred device) becomes CUDA's current one first.
error alloc_pinned(void** ptr, std::size_t bytes) {
    c10::cuda::SetTargetDevice();
    return from(cudaHostAlloc(ptr, bytes, cudaHostAllocDefault));
}
error free_pinned_here(void* ptr) noexcept { return from(cudaFreeHost(ptr)); }

bool is_pinned(const void* ptr) {
    cudaPointerAttributes a{};
    if (cudaPointerGetAttributes(&a, ptr) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
    }
    return a.type == cudaMemoryTypeHost;
}

properties device_properties(int device_index) {
    const cudaDeviceProp* p = at::cuda::getDeviceProperties(static_cast<c10::DeviceIndex>(device_index));
    return {.shared_mem_per_block_optin = p->sharedMemPerBlockOptin,
            .major = p->major,
            .minor = p->minor,
            .multi_processor_count = p->multiProcessorCount};
}

std::string device_name(int device_index) {
    return at::cuda::getDeviceProperties(static_cast<c10::DeviceIndex>(device_index))->name;
}

const char* built_architectures() noexcept { return VANTOREL_CUDA_ARCH_LIST; }

error kernel_image(const void* kernel) {
    c10::cuda::SetTargetDevice();
    cudaFuncAttributes attributes{};
    return from(cudaFuncGetAttributes(&attributes, kernel));
}

error set_max_dynamic_shared_memory(const void* kernel, int bytes) {
    c10::cuda::SetTargetDevice();
    return from(cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes));
}

error occupancy_max_active_blocks(int* blocks, const void* kernel, int block_size,
                                  std::size_t dynamic_shared_bytes) {
    c10::cuda::SetTargetDevice();
    return from(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, kernel, block_size,
                                                                       dynamic_shared_bytes, cudaOccupancyDefault));
}

}  // namespace vantorel::device
