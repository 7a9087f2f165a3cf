#pragma once
// The device layer: every CUDA runtime and PyTorch-CUDA call of the system goes
// through this interface. Two backends are chosen at configure time:
//   cuda: cudart and c10's CUDA part;
//   host: CPU stand-ins (see host_control.h) with kernels run by the SIMT
//         emulator, so the tests run the code a GPU would run.
// No CUDA or PyTorch header is included here, so any file may use it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantorel::device {

// Error codes with CUDA's numbering, so texts and tests agree across backends.
enum class error : int {
    success = 0,
    invalid_value = 1,
    memory_allocation = 2,
    initialization = 3,
    invalid_configuration = 9,
    invalid_device_function = 98,
    invalid_device = 101,
    no_kernel_image = 209,
    contained = 226,
    invalid_resource_handle = 400,
    not_ready = 600,
    illegal_address = 700,
    launch_out_of_resources = 701,
    launch_timeout = 702,
    device_assert = 710,
    hardware_stack_error = 714,
    illegal_instruction = 715,
    misaligned_address = 716,
    invalid_address_space = 717,
    invalid_pc = 718,
    launch_failure = 719,
    tensor_memory_leak = 721,
    mps_client_terminated = 810,
    external_device = 911,
    unknown = 999,
};

// The errors that CUDA documents as leaving the process in an inconsistent
// state: an asynchronous fault (of an earlier kernel or copy, mostly) that
// every later call returns too, whichever call happens to see it first.
constexpr bool is_sticky(error e) noexcept {
    switch (e) {
        case error::contained:
        case error::illegal_address:
        case error::launch_timeout:
        case error::device_assert:
        case error::hardware_stack_error:
        case error::illegal_instruction:
        case error::misaligned_address:
        case error::invalid_address_space:
        case error::invalid_pc:
        case error::launch_failure:
        case error::tensor_memory_leak:
        case error::mps_client_terminated:
        case error::external_device: return true;
        default: return false;
    }
}

// CUDA's text for an error ("invalid argument", "out of memory", ...).
const char* error_string(error e) noexcept;
// The calling thread's last error, cleared by reading (cudaGetLastError).
error get_last_error() noexcept;
// The calling thread's last error, left in place (cudaPeekAtLastError).
error peek_last_error() noexcept;

// A failed CUDA call of the device layer, with its code: what() is the
// message, by default PyTorch's "CUDA error: " and CUDA's text.
class cuda_error : public std::runtime_error {
public:
    explicit cuda_error(error e) : cuda_error(e, std::string("CUDA error: ") + error_string(e)) {}
    cuda_error(error e, const std::string& message) : std::runtime_error(message), code_(e) {}
    error code() const noexcept { return code_; }

private:
    error code_;
};

// A kernel launch that failed. A launch's own error names the kernel and
// CUDA's text ("attn_decode_tc_kernel<__nv_bfloat16, 16, 128, true, 8>:
// invalid configuration argument"); a sticky one is only found at the
// launch, and the message says so (see launch_error_message). The launch's
// error has been read, so it is no longer the thread's last error.
class launch_error : public cuda_error {
public:
    launch_error(const char* kernel, error e) : cuda_error(e, launch_error_message(kernel, e)) {}

    static std::string launch_error_message(const char* kernel, error e) {
        if (!is_sticky(e)) return std::string(kernel) + ": " + error_string(e);
        return std::string(error_string(e)) + ", detected when launching " + kernel +
               ": an earlier kernel or copy on the device may have caused it; run with CUDA_LAUNCH_BLOCKING=1 to "
               "pin it down";
    }
};

struct extent {
    unsigned x = 1, y = 1, z = 1;
    constexpr std::uint64_t volume() const noexcept { return std::uint64_t{x} * y * z; }
    friend constexpr bool operator==(const extent&, const extent&) = default;
};

// A non-owning stream handle: a cudaStream_t on cuda, a host stream on host.
// Streams come from the pool and live for the whole process.
class stream {
public:
    stream() = default;
    stream(void* handle, int device_index) noexcept : handle_(handle), device_(device_index) {}
    void* handle() const noexcept { return handle_; }
    int device_index() const noexcept { return device_; }
    friend bool operator==(const stream&, const stream&) = default;

private:
    void* handle_ = nullptr;
    int device_ = 0;
};

int device_count();
// Whether the CUDA runtime can be used at all, asked without making a context
// (cudaGetDeviceCount, then cudaGetDevice; neither's error is left as the
// last error): initialization in a child of fork() whose parent had
// initialised CUDA, by whatever means. PyTorch's own check knows only of its
// lazy initialisation, and its error from cudaGetDeviceCount has no code.
error runtime_status() noexcept;
// The calling thread's current device, as PyTorch sees it (c10's
// current_device): a cuda_error (c10's CUDA error on cuda) when CUDA cannot
// say, for instance under a sticky error.
int current_device();
// The device's default (null) stream.
stream default_stream(int device_index);
// A stream from the pool of the device (round robin, as PyTorch's pool).
stream stream_from_pool(int device_index);
// The calling thread's current stream on a device (PyTorch's current stream).
stream current_stream(int device_index);
// The current stream of the current device, for work queued on it: as
// PyTorch's getCurrentCUDAStream() does, it first makes the device CUDA's
// current one where a guard's destructor left it only remembered (a device
// without a context then; it gets one now, as its work needs).
stream current_stream();

// Makes a device current for the guard's lifetime, as c10's CUDAGuard does.
// The constructor may throw (c10's CUDA error on cuda, cuda_error on host).
// The destructor never throws and never creates a context: it makes the
// previous device current again only where that device has a primary
// context (elsewhere PyTorch merely remembers it as the current one, and
// CUDA stays on this guard's device), and a failure there, as under a sticky
// error, becomes a warning (PyTorch's on cuda, host::device_warnings on host).
class device_guard {
public:
    explicit device_guard(int device_index);
    ~device_guard();
    device_guard(const device_guard&) = delete;
    device_guard& operator=(const device_guard&) = delete;

private:
    int previous_;
};

// Makes a stream and its device current for the guard's lifetime, as c10's
// CUDAStreamGuard does: the device as device_guard does, and the stream that
// was current on that device comes back when the guard goes.
class stream_guard {
public:
    explicit stream_guard(stream s);
    ~stream_guard();
    stream_guard(const stream_guard&) = delete;
    stream_guard& operator=(const stream_guard&) = delete;

private:
    device_guard device_;
    stream previous_stream_;
};

enum class copy_kind { host_to_host = 0, host_to_device = 1, device_to_host = 2, device_to_device = 3 };

// Ordered on the stream; on host it has completed when this returns.
error memcpy_async(void* dst, const void* src, std::size_t bytes, copy_kind kind, stream s);
// `height` rows of `width` bytes, `src_pitch` and `dst_pitch` bytes apart
// (cudaMemcpy2DAsync); one piece of work on the stream, as memcpy_async.
error memcpy_2d_async(void* dst, std::size_t dst_pitch, const void* src, std::size_t src_pitch, std::size_t width,
                      std::size_t height, copy_kind kind, stream s);

// Runs fn(status, user) after all earlier work of the stream, on another
// thread; later work of the stream waits for it (cudaStreamAddCallback).
using callback_fn = void (*)(error status, void* user);
error add_callback(stream s, callback_fn fn, void* user);

// Blocks until all work queued on the stream so far is done.
error synchronize(stream s);

// Later work on `waiting` waits for all work queued on `on` so far: an event
// recorded on `on` that `waiting` waits for (cudaEventRecord and
// cudaStreamWaitEvent). The calling thread does not wait. It works under a
// device_guard of `on`'s device, and may throw as its constructor does.
error wait_stream(stream waiting, stream on);

// Page-locked host memory (cudaHostAlloc / cudaFreeHost), in the current
// device's context (made CUDA's current one first, as current_stream does).
// It may throw as current_stream does.
error alloc_pinned(void** ptr, std::size_t bytes);
// cudaFreeHost, in the context of the thread's current CUDA device, which it
// makes if that device has none yet.
error free_pinned_here(void* ptr) noexcept;
// Frees it in the context of the device it was allocated on: the thread that
// lets it go may be on a device without a context, which cudaFreeHost would
// wake. If no guard can be made (a sticky fault), the free is tried where
// the thread is. Never throws.
inline error free_pinned(void* ptr, int device_index) noexcept {
    try {
        const device_guard on(device_index);
        return free_pinned_here(ptr);
    } catch (...) {
        return free_pinned_here(ptr);
    }
}
// True when ptr lies inside a pinned allocation.
bool is_pinned(const void* ptr);

struct properties {
    std::size_t shared_mem_per_block_optin = 0;
    int major = 0;
    int minor = 0;
    int multi_processor_count = 0;
};
properties device_properties(int device_index);
inline properties current_device_properties() { return device_properties(current_device()); }
// The device's name, as its properties give it.
std::string device_name(int device_index);

// The compute capabilities the build's kernels were compiled for, as
// TORCH_CUDA_ARCH_LIST writes them but comma-separated ("8.0,8.6,12.0+PTX").
const char* built_architectures() noexcept;

// The three below work on the current device, which they first make CUDA's
// current one as current_stream does (and may throw as it does).

// Whether the current device has an image of the kernel: success, or
// no_kernel_image when the build has none for its compute capability
// (cudaFuncGetAttributes).
error kernel_image(const void* kernel);

// cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes).
error set_max_dynamic_shared_memory(const void* kernel, int bytes);
// cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags (default flags).
error occupancy_max_active_blocks(int* blocks, const void* kernel, int block_size,
                                  std::size_t dynamic_shared_bytes);

}  // namespace vantorel::device
