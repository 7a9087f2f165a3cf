// The host backend: CPU stand-ins for the CUDA runtime.
//
// Every launch and copy completes before its call returns (launchers free
// temporaries right after queuing, and ATen CPU operators run eagerly, so
// deferred work would read freed memory). Stream callbacks run on one
// callback thread, in order, and later work of their stream waits for them.
// Since nothing runs out of order, the cross-stream rules of a GPU are kept
// by a model that checks them (host_control.h).
#include "check.h"
#include "device/host_control.h"
#include "device/launch.cuh"
#include "simt/execute.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>
#include <time.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

namespace vantorel::device {
namespace {

constexpr int pool_size = 32;  // as PyTorch's per-device stream pool
constexpr int max_devices = 8;  // virtual devices a test may ask for
constexpr int n_streams = pool_size + 1;  // the default stream is number 0
constexpr std::size_t default_shared_limit = 48 * 1024;
// Long runs (benchmarks, engine tests) must not grow the trace without end.
constexpr std::size_t trace_capacity = 4096;

// Per stream, how many of each stream's first work items its later work
// is ordered after.
using stream_clock = std::array<std::uint64_t, n_streams>;

struct host_stream {
    int id = 0;
    std::mutex mutex;
    std::condition_variable idle;
    int pending_callbacks = 0;
    error sticky = error::success;
    // The stream-order model's view, under the global mutex: the work items
    // queued so far, those known done on the host, and what later work
    // waits for (its own entry unused).
    std::uint64_t queued = 0;
    std::uint64_t completed = 0;
    stream_clock waits{};
};

struct pending_callback {
    host_stream* on;
    int device;  // the stream's
    callback_fn fn;
    void* user;
    std::uint64_t position;  // of the callback in its stream's work
};

// A registered allocation: where it was made, who touched it last, and the
// last copy that wrote it.
struct tracked_allocation {
    std::size_t bytes = 0;
    int stream = 0;
    std::uint64_t position = 0;  // its stream's work items when it was made
    stream_clock touched{};      // per stream, the last work item that touched it (0: none)
    int writer = -1;             // the stream of the last copy into it, if any
    std::uint64_t written = 0;
};

// A device's sticky fault, or success.
error device_fault(int device);

// Runs callbacks in queue order on its own thread. Lives for the process:
// streams are never destroyed, and callbacks may be queued during exit.
class callback_thread {
public:
    void post(pending_callback c) {
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                std::thread([this] { run(); }).detach();
                started_ = true;
            }
            queue_.push_back(c);
        }
        wake_.notify_one();
    }

    // In a child of fork(): the thread did not come along, and neither did
    // the callbacks queued for it. The next post starts a new one.
    void forget_after_fork() noexcept {
        new (&mutex_) std::mutex;
        new (&wake_) std::condition_variable;
        new (&queue_) std::deque<pending_callback>;  // the parent's entries leak with the parent's memory
        started_ = false;
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            pending_callback c;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                c = queue_.front();
                queue_.pop_front();
            }
            error status;
            {
                std::lock_guard lock(c.on->mutex);
                status = c.on->sticky;
            }
            if (status == error::success) status = device_fault(c.device);
            c.fn(status, c.user);
            note_callback_run(c);
            {
                std::lock_guard lock(c.on->mutex);
                --c.on->pending_callbacks;
            }
            c.on->idle.notify_all();
        }
    }
    static void note_callback_run(const pending_callback& c);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<pending_callback> queue_;
    bool started_ = false;
};

struct state {
    std::mutex mutex;
    host_stream default_stream;
    std::array<host_stream, pool_size> pool;
    unsigned next_pool = 0;
    // The virtual devices: how many there are, their properties, whether
    // each has its primary context, and a sticky fault of each (CUDA's
    // sticky errors belong to a device's context, not to one stream).
    int devices = 1;
    std::array<properties, max_devices> props;
    std::array<bool, max_devices> has_context{};
    std::array<error, max_devices> device_faults{};
    std::vector<std::string> warnings;  // what the guards warned of
    host::schedule order = host::default_schedule();
    std::unordered_map<const void*, std::size_t> shared_limits;
    std::deque<host::launch_record> trace;  // the newest trace_capacity launches
    host::counters counters;
    error fail_add_callback = error::success;
    error fail_launch = error::success;
    int launches_before_failure = 0;
    int fail_pinned = 0;
    error fail_pinned_free = error::success;
    std::chrono::steady_clock::time_point hold_pinned_until{};  // no hold once past
    int held_pinned = 0;
    std::condition_variable pinned_hold_changed;
    std::map<const char*, std::size_t, std::less<>> pinned;  // start -> bytes
    std::map<std::uintptr_t, tracked_allocation> allocations;  // start -> allocation
    std::vector<std::string> faults;                           // broken stream-order rules
    callback_thread callbacks;

    state() {
        for (int i = 0; i < pool_size; ++i) pool[i].id = i + 1;
        props.fill(host::default_properties());
        device_faults.fill(error::success);
    }

    host_stream& numbered(int id) { return id == 0 ? default_stream : pool[id - 1]; }
};

// A child of fork() has only the forking thread: locks and condition
// variables that other threads held or waited on are made anew, and work
// that the callback thread still owed the parent is dropped.
void reset_in_forked_child() noexcept;

state& global() {
    // Never destroyed: the callback thread may outlive main.
    static state* s = [] {
        auto* made = new state;
        pthread_atfork(nullptr, nullptr, reset_in_forked_child);
        return made;
    }();
    return *s;
}

void reset_in_forked_child() noexcept {
    state& g = global();
    new (&g.mutex) std::mutex;
    new (&g.pinned_hold_changed) std::condition_variable;
    const auto reset = [](host_stream& h) {
        new (&h.mutex) std::mutex;
        new (&h.idle) std::condition_variable;
        h.pending_callbacks = 0;
    };
    reset(g.default_stream);
    for (host_stream& h : g.pool) reset(h);
    g.callbacks.forget_after_fork();
}

void callback_thread::note_callback_run(const pending_callback& c) {
    std::lock_guard lock(global().mutex);
    ++global().counters.callbacks_run;
    // Everything queued before the callback is done once it runs.
    c.on->completed = std::max(c.on->completed, c.position);
}

thread_local error last_error = error::success;
// The CUDA runtime's current device of the thread (cudaGetDevice and
// cudaSetDevice): 0 on a new thread, without a context being made.
thread_local int runtime_device = 0;
// c10's deferred device: one that a guard restored without a context there,
// which PyTorch reports as current while CUDA stays on runtime_device.
thread_local int deferred_device = -1;
thread_local host_stream* current = nullptr;

host_stream* as_host(stream s) {
    return s.handle() ? static_cast<host_stream*>(s.handle()) : &global().default_stream;
}

error fail(error e) {
    last_error = e;
    return e;
}

bool valid_device(int index) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return index >= 0 && index < g.devices;
}

error device_fault(int device) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return device >= 0 && device < max_devices ? g.device_faults[device] : error::success;
}

// Work on a device's context makes its primary context, as CUDA does.
void use_context(int device) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (device >= 0 && device < max_devices) g.has_context[device] = true;
}

bool context_exists(int device) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return device >= 0 && device < max_devices && g.has_context[device];
}

// Work queued after a callback starts only once the callback is done.
// Returns the stream's sticky error, or its device's.
error wait_for_callbacks(stream s) {
    host_stream& h = *as_host(s);
    error sticky;
    {
        std::unique_lock lock(h.mutex);
        h.idle.wait(lock, [&] { return h.pending_callbacks == 0; });
        sticky = h.sticky;
    }
    return sticky != error::success ? sticky : device_fault(s.device_index());
}

// As c10's CUDA check: a failure clears the last error and throws.
void check(error e) {
    if (e == error::success) return;
    (void)get_last_error();
    throw cuda_error(e);
}

// The CUDA runtime's cudaGetDevice and cudaSetDevice. A device's sticky
// fault fails both there; cudaSetDevice makes the device's primary context
// (as CUDA 12 does).
error runtime_get_device(int* device) {
    if (const error e = device_fault(runtime_device); e != error::success) return fail(e);
    *device = runtime_device;
    return error::success;
}

error runtime_set_device(int device) {
    if (!valid_device(device)) return fail(error::invalid_device);
    if (const error e = device_fault(device); e != error::success) return fail(e);
    runtime_device = device;
    use_context(device);
    return error::success;
}

// c10::cuda's GetDevice, SetDevice, MaybeSetDevice and ExchangeDevice, over
// the runtime above: the functions that PyTorch's guards are made of.
error c10_get_device(int* device) {
    if (deferred_device >= 0) {
        *device = deferred_device;
        return error::success;
    }
    return runtime_get_device(device);
}

error c10_set_device(int device) {
    deferred_device = -1;
    int now = -1;
    check(runtime_get_device(&now));
    return device == now ? error::success : runtime_set_device(device);
}

error c10_maybe_set_device(int device) {
    if (context_exists(device)) return c10_set_device(device);
    deferred_device = device;
    return error::success;
}

// c10's SetTargetDevice: a remembered device becomes the runtime's, for
// work on it.
void c10_set_target_device() {
    if (deferred_device >= 0) check(c10_set_device(deferred_device));
}

int c10_exchange_device(int to) {
    int now = std::exchange(deferred_device, -1);
    if (now < 0) {
        check(runtime_get_device(&now));
        if (to == now) return now;
    }
    check(runtime_set_device(to));
    return now;
}

// The device layer's stand-in for TORCH_WARN: kept for tests and printed.
void warn(std::string message) {
    std::fprintf(stderr, "vantorel device layer: warning: %s\n", message.c_str());
    auto& g = global();
    std::lock_guard lock(g.mutex);
    constexpr std::size_t kept = 256;
    if (g.warnings.size() < kept) g.warnings.push_back(std::move(message));
}

// c10's uncheckedSetDevice: never throws, and creates no context.
void restore_device(int device) noexcept {
    try {
        if (const error e = c10_maybe_set_device(device); e != error::success) {
            (void)get_last_error();
            warn(std::string("CUDA warning: ") + error_string(e));
        }
    } catch (const std::exception& e) {
        warn(std::string("uncheckedSetDevice() ignoring error: ") + e.what());
    }
}

std::string stream_name(int id) { return id == 0 ? "the default stream" : "pool stream " + std::to_string(id); }

// Whether work queued on `later` from now on is ordered after the first
// `items` work items of stream `earlier`: through waits, or because the host
// has seen them done. Under the global mutex.
bool ordered_after(state& g, const host_stream& later, int earlier, std::uint64_t items) {
    if (later.id == earlier || items == 0) return true;
    return later.waits[earlier] >= items || g.numbered(earlier).completed >= items;
}

// Records a broken rule; a fault that recurs every step stops being recorded
// after a while. Under the global mutex.
void fault(state& g, std::string what) {
    constexpr std::size_t kept = 256;
    if (g.faults.size() < kept) g.faults.push_back(std::move(what));
}

// The tracked allocation holding address p, if any. Under the global mutex.
std::pair<const std::uintptr_t, tracked_allocation>* tracked_at(state& g, std::uintptr_t p) {
    auto it = g.allocations.upper_bound(p);
    if (it == g.allocations.begin()) return nullptr;
    --it;
    return p - it->first < it->second.bytes ? &*it : nullptr;
}

// Work item `position` of stream h, named `what`, touches the tracked
// allocation holding p (writing it when `writes`). Under the global mutex.
void touch(state& g, host_stream& h, std::uint64_t position, const char* what, std::uintptr_t p, bool writes) {
    auto* found = tracked_at(g, p);
    if (found == nullptr) return;
    tracked_allocation& a = found->second;
    if (a.touched[h.id] != position) {  // checked once per work item
        if (!ordered_after(g, h, a.stream, a.position))
            fault(g, std::string(what) + " on " + stream_name(h.id) + " uses " + std::to_string(a.bytes) +
                         " bytes allocated on " + stream_name(a.stream) +
                         ", whose work before the allocation it does not wait for");
        if (a.writer >= 0 && a.writer != h.id && !ordered_after(g, h, a.writer, a.written))
            fault(g, std::string(what) + " on " + stream_name(h.id) + " uses " + std::to_string(a.bytes) +
                         " bytes that a copy on " + stream_name(a.writer) + " wrote, without waiting for it");
    }
    a.touched[h.id] = position;
    if (writes) {
        a.writer = h.id;
        a.written = position;
    }
}

// The next work item of stream h. Under the global mutex.
std::uint64_t queue_item(host_stream& h) { return ++h.queued; }

std::uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Adds the time of one emulated launch to the counters, however it ends.
class kernel_timer {
public:
    kernel_timer() : wall_(std::chrono::steady_clock::now()), cpu_(thread_cpu_ns()) {}
    ~kernel_timer() {
        const std::uint64_t cpu = thread_cpu_ns() - cpu_;
        const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_);
        auto& g = global();
        std::lock_guard lock(g.mutex);
        g.counters.kernel_ns += static_cast<std::uint64_t>(wall.count());
        g.counters.kernel_thread_cpu_ns += cpu;
    }
    kernel_timer(const kernel_timer&) = delete;
    kernel_timer& operator=(const kernel_timer&) = delete;

private:
    std::chrono::steady_clock::time_point wall_;
    std::uint64_t cpu_;
};

// Set on a thread by host::leave_launches_uncollected.
thread_local bool launches_uncollected = false;

// Turns callgrind's collection off on this thread for one emulated launch
// and back on after it, however it ends. Outside valgrind it does nothing.
class uncollected_launch {
public:
    uncollected_launch() : on_(launches_uncollected) { toggle(); }
    ~uncollected_launch() { toggle(); }
    uncollected_launch(const uncollected_launch&) = delete;
    uncollected_launch& operator=(const uncollected_launch&) = delete;

private:
    void toggle() const {
#if defined(CALLGRIND_TOGGLE_COLLECT)
        if (on_) CALLGRIND_TOGGLE_COLLECT;
#endif
    }
    bool on_;
};

}  // namespace

const char* error_string(error e) noexcept {
    switch (e) {
        case error::success: return "no error";
        case error::invalid_value: return "invalid argument";
        case error::memory_allocation: return "out of memory";
        case error::initialization: return "initialization error";
        case error::invalid_configuration: return "invalid configuration argument";
        case error::invalid_device_function: return "invalid device function";
        case error::invalid_device: return "invalid device ordinal";
        case error::no_kernel_image: return "no kernel image is available for execution on the device";
        case error::contained: return "Invalid access of peer GPU memory over nvlink or a hardware error";
        case error::invalid_resource_handle: return "invalid resource handle";
        case error::not_ready: return "device not ready";
        case error::illegal_address: return "an illegal memory access was encountered";
        case error::launch_out_of_resources: return "too many resources requested for launch";
        case error::launch_timeout: return "the launch timed out and was terminated";
        case error::device_assert: return "device-side assert triggered";
        case error::hardware_stack_error: return "hardware stack error";
        case error::illegal_instruction: return "an illegal instruction was encountered";
        case error::misaligned_address: return "misaligned address";
        case error::invalid_address_space: return "operation not supported on global/shared address space";
        case error::invalid_pc: return "invalid program counter";
        case error::launch_failure: return "unspecified launch failure";
        case error::tensor_memory_leak: return "tensor memory not completely freed";
        case error::mps_client_terminated: return "the MPS client has been terminated by the server";
        case error::external_device: return "an async error has occured in external entity outside of CUDA";
        case error::unknown: return "unknown error";
    }
    return "unrecognized error code";
}

error get_last_error() noexcept { return std::exchange(last_error, error::success); }
error peek_last_error() noexcept { return last_error; }

int device_count() {
    std::lock_guard lock(global().mutex);
    return global().devices;
}

// cudaGetDeviceCount fails for the whole driver: a device's initialization
// error (as a child of fork() gets) answers it; cudaGetDevice answers with
// the current device's fault, as runtime_get_device does.
error runtime_status() noexcept {
    {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        if (std::ranges::find(g.device_faults, error::initialization) != g.device_faults.end())
            return error::initialization;
    }
    int device = 0;
    const error e = runtime_get_device(&device);
    (void)get_last_error();
    return e;
}

int current_device() {
    int device = -1;
    check(c10_get_device(&device));
    return device;
}

stream default_stream(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    return stream(&global().default_stream, device_index);
}

stream stream_from_pool(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    use_context(device_index);  // PyTorch makes a device's pool under a guard of the device
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return stream(&g.pool[g.next_pool++ % pool_size], device_index);
}

stream current_stream(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    return stream(current ? current : &global().default_stream, device_index);
}

stream current_stream() {
    const int device = current_device();
    c10_set_target_device();
    return current_stream(device);
}

device_guard::device_guard(int device_index) : previous_(c10_exchange_device(device_index)) {}
device_guard::~device_guard() { restore_device(previous_); }

// One current stream per thread stands for c10's one per thread and device.
stream_guard::stream_guard(stream s) : device_(s.device_index()), previous_stream_(current_stream(s.device_index())) {
    current = as_host(s);
}
stream_guard::~stream_guard() { current = as_host(previous_stream_); }

namespace {

// Counts one copy of `rows` rows of `width` bytes and checks what it touches.
void note_copy(void* dst, std::size_t dst_pitch, const void* src, std::size_t src_pitch, std::size_t width,
               std::size_t rows, copy_kind kind, stream s) {
    const std::size_t bytes = width * rows;
    auto& g = global();
    std::lock_guard lock(g.mutex);
    ++g.counters.copies;
    ++g.counters.copies_by_kind[static_cast<int>(kind)];
    g.counters.bytes_by_kind[static_cast<int>(kind)] += bytes;
    host_stream& h = *as_host(s);
    const std::uint64_t position = queue_item(h);
    if (g.allocations.empty() || bytes == 0) return;
    // The device side of the copy: the source is read, the destination written.
    for (std::size_t r = 0; r < rows; ++r) {
        const auto from = reinterpret_cast<std::uintptr_t>(src) + r * src_pitch;
        const auto to = reinterpret_cast<std::uintptr_t>(dst) + r * dst_pitch;
        if (kind == copy_kind::device_to_host || kind == copy_kind::device_to_device)
            touch(g, h, position, "memcpy_async", from, false);
        if (kind == copy_kind::host_to_device || kind == copy_kind::device_to_device)
            touch(g, h, position, "memcpy_async", to, true);
    }
}

}  // namespace

error memcpy_2d_async(void* dst, std::size_t dst_pitch, const void* src, std::size_t src_pitch, std::size_t width,
                      std::size_t height, copy_kind kind, stream s) {
    if (width > 0 && height > 0 && (dst == nullptr || src == nullptr)) return fail(error::invalid_value);
    if (height > 1 && (width > dst_pitch || width > src_pitch)) return fail(error::invalid_value);
    if (error e = wait_for_callbacks(s); e != error::success) return fail(e);
    for (std::size_t r = 0; r < height && width > 0; ++r)
        std::memmove(static_cast<char*>(dst) + r * dst_pitch, static_cast<const char*>(src) + r * src_pitch, width);
    note_copy(dst, dst_pitch, src, src_pitch, width, height, kind, s);
    return error::success;
}

error memcpy_async(void* dst, const void* src, std::size_t bytes, copy_kind kind, stream s) {
    if ((dst == nullptr || src == nullptr) && bytes > 0) return fail(error::invalid_value);
    if (error e = wait_for_callbacks(s); e != error::success) return fail(e);
    if (bytes > 0) std::memmove(dst, src, bytes);
    note_copy(dst, bytes, src, bytes, bytes, 1, kind, s);
    return error::success;
}

error add_callback(stream s, callback_fn fn, void* user) {
    auto& g = global();
    host_stream& h = *as_host(s);
    std::uint64_t position = 0;
    {
        std::lock_guard lock(g.mutex);
        if (g.fail_add_callback != error::success)
            return fail(std::exchange(g.fail_add_callback, error::success));
        ++g.counters.callbacks_added;
        position = queue_item(h);
    }
    {
        std::lock_guard lock(h.mutex);
        ++h.pending_callbacks;
    }
    const auto since = std::chrono::steady_clock::now();
    g.callbacks.post({&h, s.device_index(), fn, user, position});
    const auto posting = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    std::lock_guard lock(g.mutex);
    g.counters.callback_posting_ns += static_cast<std::uint64_t>(posting.count());
    return error::success;
}

error synchronize(stream s) {
    auto& g = global();
    host_stream& h = *as_host(s);
    std::uint64_t queued;
    {
        std::lock_guard lock(g.mutex);
        queued = h.queued;
    }
    if (error e = wait_for_callbacks(s); e != error::success) return fail(e);
    std::lock_guard lock(g.mutex);
    h.completed = std::max(h.completed, queued);
    return error::success;
}

error wait_stream(stream waiting, stream on) {
    host_stream& w = *as_host(waiting);
    host_stream& o = *as_host(on);
    // Later work on `waiting` runs at once when queued, so it must find the
    // callbacks already queued on `on` done.
    if (error e = wait_for_callbacks(on); e != error::success) return fail(e);
    {
        std::lock_guard lock(w.mutex);
        if (w.sticky != error::success) return fail(w.sticky);
    }
    if (const error e = device_fault(waiting.device_index()); e != error::success) return fail(e);
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (&w == &o) return error::success;
    for (int i = 0; i < n_streams; ++i) w.waits[i] = std::max(w.waits[i], o.waits[i]);
    w.waits[o.id] = std::max(w.waits[o.id], o.queued);
    return error::success;
}

error alloc_pinned(void** ptr, std::size_t bytes) {
    if (ptr == nullptr) return fail(error::invalid_value);
    *ptr = nullptr;
    // cudaHostAlloc works in the current device's context.
    c10_set_target_device();
    if (const error e = device_fault(runtime_device); e != error::success) return fail(e);
    use_context(runtime_device);
    auto& g = global();
    std::unique_lock lock(g.mutex);
    if (std::chrono::steady_clock::now() < g.hold_pinned_until) {
        ++g.held_pinned;
        g.pinned_hold_changed.wait_until(lock, g.hold_pinned_until,
                                         [&] { return std::chrono::steady_clock::now() >= g.hold_pinned_until; });
        --g.held_pinned;
    }
    if (g.fail_pinned > 0) {
        --g.fail_pinned;
        return fail(error::memory_allocation);
    }
    if (bytes == 0) return error::success;
    constexpr std::size_t page = 4096;
    void* p = std::aligned_alloc(page, (bytes + page - 1) / page * page);
    if (p == nullptr) return fail(error::memory_allocation);
    g.pinned.emplace(static_cast<const char*>(p), bytes);
    ++g.counters.pinned_allocations;
    *ptr = p;
    return error::success;
}

// In the runtime's current device's context, which it makes as any work
// there does.
error free_pinned_here(void* ptr) noexcept {
    if (ptr == nullptr) return error::success;
    use_context(runtime_device);
    auto& g = global();
    std::lock_guard lock(g.mutex);
    auto it = g.pinned.find(static_cast<const char*>(ptr));
    if (it == g.pinned.end()) return fail(error::invalid_value);
    g.pinned.erase(it);
    std::free(ptr);
    if (g.fail_pinned_free != error::success) return fail(std::exchange(g.fail_pinned_free, error::success));
    return error::success;
}

bool is_pinned(const void* ptr) {
    auto& g = global();
    const char* p = static_cast<const char*>(ptr);
    std::lock_guard lock(g.mutex);
    auto it = g.pinned.upper_bound(p);
    if (it == g.pinned.begin()) return false;
    --it;
    return p < it->first + it->second;
}

properties device_properties(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.props[device_index];
}

std::string device_name(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    return "the host backend's virtual device";
}

const char* built_architectures() noexcept { return VANTOREL_CUDA_ARCH_LIST; }

// The kernel queries and attributes below work in the current device's
// context, as CUDA's do.
error kernel_image(const void* kernel) {
    if (kernel == nullptr) return fail(error::invalid_device_function);
    c10_set_target_device();
    if (const error e = device_fault(runtime_device); e != error::success) return fail(e);
    use_context(runtime_device);
    const properties p = device_properties(runtime_device);
    return host::has_image(built_architectures(), p.major, p.minor) ? error::success : fail(error::no_kernel_image);
}

error set_max_dynamic_shared_memory(const void* kernel, int bytes) {
    c10_set_target_device();
    use_context(runtime_device);
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (kernel == nullptr) return fail(error::invalid_device_function);
    if (bytes < 0 || static_cast<std::size_t>(bytes) > g.props[runtime_device].shared_mem_per_block_optin)
        return fail(error::invalid_value);
    g.shared_limits[kernel] = static_cast<std::size_t>(bytes);
    return error::success;
}

// A simple occupancy model: 2048 resident threads and 32 blocks per
// multiprocessor, shared memory as much as one block may opt in to.
error occupancy_max_active_blocks(int* blocks, const void* kernel, int block_size,
                                  std::size_t dynamic_shared_bytes) {
    if (blocks == nullptr) return fail(error::invalid_value);
    if (kernel == nullptr) return fail(error::invalid_device_function);
    if (block_size <= 0 || block_size > 1024) return fail(error::invalid_value);
    c10_set_target_device();
    use_context(runtime_device);
    auto& g = global();
    std::lock_guard lock(g.mutex);
    const int warps = (block_size + 31) / 32;
    int n = std::min(32, 64 / warps);
    if (dynamic_shared_bytes > 0)
        n = std::min<std::size_t>(n, g.props[runtime_device].shared_mem_per_block_optin / dynamic_shared_bytes);
    *blocks = n;
    return error::success;
}

namespace detail {

void host_launch(const void* kernel, const launch_config& config, std::span<const argument_bytes> arguments,
                 const std::function<void()>& body) {
    const extent& grid = config.grid;
    const extent& block = config.block;
    if (grid.volume() == 0 || block.volume() == 0 || block.volume() > 1024 || block.x > 1024 ||
        block.y > 1024 || block.z > 64 || grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535) {
        fail(error::invalid_configuration);
        return;
    }
    if (config.shared_bytes > host::max_dynamic_shared_memory(kernel)) {
        fail(error::invalid_value);
        return;
    }
    host_stream& h = *as_host(config.on);
    if (error e = wait_for_callbacks(config.on); e != error::success) {
        fail(e);
        return;
    }
    use_context(runtime_device);
    simt::schedule order;
    {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        if (g.fail_launch != error::success && g.launches_before_failure-- == 0) {
            fail(std::exchange(g.fail_launch, error::success));
            return;
        }
        const std::uint64_t position = queue_item(h);
        if (g.trace.size() == trace_capacity) g.trace.pop_front();
        // The kernel without its template arguments.
        const std::string_view name(config.name);
        g.trace.push_back({kernel, std::string(name.substr(0, name.find('<'))), grid, block, config.shared_bytes,
                           config.on, position});
        ++g.counters.launches;
        order = g.order;
        // Whatever tracked memory an argument points into: a kernel may read
        // or write it, so it counts as touched (not as a copy's write).
        if (!g.allocations.empty())
            for (const argument_bytes& a : arguments)
                for (std::size_t at = 0; at + sizeof(std::uintptr_t) <= a.size; at += sizeof(std::uintptr_t)) {
                    std::uintptr_t word;
                    std::memcpy(&word, static_cast<const char*>(a.data) + at, sizeof word);
                    touch(g, h, position, config.name, word, false);
                }
    }
    const kernel_timer timed;
    const uncollected_launch uncollected;
    simt::execute({config.name, grid, block, config.shared_bytes, order}, body);
}

}  // namespace detail

namespace host {

std::vector<launch_record> launch_trace() {
    std::lock_guard lock(global().mutex);
    return {global().trace.begin(), global().trace.end()};
}

counters read_counters() {
    std::lock_guard lock(global().mutex);
    return global().counters;
}

void leave_launches_uncollected(bool on) { launches_uncollected = on; }

void reset_observations() {
    std::lock_guard lock(global().mutex);
    global().trace.clear();
    global().counters = {};
    global().faults.clear();
    global().warnings.clear();
}

void note_allocation(const void* p, std::size_t bytes) {
    if (p == nullptr || bytes == 0) return;
    auto& g = global();
    const host_stream& h = current ? *current : g.default_stream;
    std::lock_guard lock(g.mutex);
    g.allocations.insert_or_assign(reinterpret_cast<std::uintptr_t>(p),
                                   tracked_allocation{.bytes = bytes, .stream = h.id, .position = h.queued});
}

void note_free(const void* p) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    auto it = g.allocations.find(reinterpret_cast<std::uintptr_t>(p));
    if (it == g.allocations.end()) return;
    const tracked_allocation& a = it->second;
    // The block goes back to its stream's pool, for that stream's next work.
    const host_stream& owner = g.numbered(a.stream);
    for (int s = 0; s < n_streams; ++s)
        if (a.touched[s] > 0 && !ordered_after(g, owner, s, a.touched[s]))
            fault(g, std::to_string(a.bytes) + " bytes allocated on " + stream_name(a.stream) + " were freed while " +
                         stream_name(s) + " may still use them");
    g.allocations.erase(it);
}

std::uint64_t stream_position(stream s) {
    std::lock_guard lock(global().mutex);
    return as_host(s)->queued;
}

std::uint64_t waited_for(stream waiting, stream on) {
    std::lock_guard lock(global().mutex);
    const host_stream& w = *as_host(waiting);
    const host_stream& o = *as_host(on);
    return &w == &o ? o.queued : w.waits[o.id];
}

std::vector<std::string> stream_order_faults() {
    std::lock_guard lock(global().mutex);
    return global().faults;
}

void inject_stream_error(stream s, error e) {
    host_stream& h = *as_host(s);
    std::lock_guard lock(h.mutex);
    h.sticky = e;
}

void clear_stream_error(stream s) { inject_stream_error(s, error::success); }

void fail_next_add_callback(error e) {
    std::lock_guard lock(global().mutex);
    global().fail_add_callback = e;
}

bool has_image(std::string_view architectures, int major, int minor) {
    for (std::size_t at = 0; at < architectures.size();) {
        std::size_t end = architectures.find(',', at);
        if (end == std::string_view::npos) end = architectures.size();
        std::string_view entry = architectures.substr(at, end - at);
        at = end + 1;
        const bool ptx = entry.ends_with("+PTX");
        if (ptx) entry.remove_suffix(4);
        const std::size_t dot = entry.find('.');
        int built_major = 0, built_minor = 0;
        if (dot == std::string_view::npos ||
            std::from_chars(entry.data(), entry.data() + dot, built_major).ec != std::errc{} ||
            std::from_chars(entry.data() + dot + 1, entry.data() + entry.size(), built_minor).ec != std::errc{})
            continue;
        if (major == built_major && minor >= built_minor) return true;
        if (ptx && major * 10 + minor >= built_major * 10 + built_minor) return true;
    }
    return false;
}

void fail_next_launch(error e, int passing) {
    VANTOREL_CHECK(e != error::success && passing >= 0);
    std::lock_guard lock(global().mutex);
    global().fail_launch = e;
    global().launches_before_failure = passing;
}

void fail_next_pinned_allocations(int n) {
    std::lock_guard lock(global().mutex);
    global().fail_pinned = n;
}

void hold_pinned_allocations(double seconds) {
    std::lock_guard lock(global().mutex);
    global().hold_pinned_until =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

void release_pinned_allocations() {
    {
        std::lock_guard lock(global().mutex);
        global().hold_pinned_until = {};
    }
    global().pinned_hold_changed.notify_all();
}

int held_pinned_allocations() {
    std::lock_guard lock(global().mutex);
    return global().held_pinned;
}

properties default_properties() {
    // A generous virtual device (sm_90-like): every kernel instance fits.
    return {.shared_mem_per_block_optin = 232448, .major = 9, .minor = 0, .multi_processor_count = 132};
}

void set_properties(const properties& p) {
    std::lock_guard lock(global().mutex);
    global().props.fill(p);
}

void set_device_properties(int device_index, const properties& p) {
    VANTOREL_CHECK(device_index >= 0 && device_index < max_devices);
    std::lock_guard lock(global().mutex);
    global().props[device_index] = p;
}

void reset_properties() { set_properties(default_properties()); }

void set_device_count(int n) {
    VANTOREL_CHECK(n >= 1 && n <= max_devices);
    std::lock_guard lock(global().mutex);
    global().devices = n;
}

void forget_contexts() {
    std::lock_guard lock(global().mutex);
    global().has_context.fill(false);
}

bool has_context(int device_index) { return context_exists(device_index); }

void inject_device_error(int device_index, error e) {
    VANTOREL_CHECK(device_index >= 0 && device_index < max_devices);
    std::lock_guard lock(global().mutex);
    global().device_faults[device_index] = e;
}

void clear_device_error(int device_index) { inject_device_error(device_index, error::success); }

std::vector<std::string> device_warnings() {
    std::lock_guard lock(global().mutex);
    return global().warnings;
}

void fail_next_pinned_free(error e) {
    std::lock_guard lock(global().mutex);
    global().fail_pinned_free = e;
}

schedule default_schedule() {
    static const schedule parsed = [] {
        const char* text = std::getenv("VANTOREL_SIMT_SCHEDULE");
        const std::string_view v = text != nullptr ? text : "";
        schedule s;
        if (v.empty() || v == "shuffle") return s;
        if (v == "index" || v == "reverse") {
            s.order = v == "index" ? schedule_order::index : schedule_order::reverse;
            return s;
        }
        constexpr std::string_view prefix = "shuffle:";
        if (v.starts_with(prefix)) {
            const std::string_view digits = v.substr(prefix.size());
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.seed);
            if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) return s;
        }
        std::fprintf(stderr,
                     "vantorel: VANTOREL_SIMT_SCHEDULE='%s' is none of index, reverse, shuffle, shuffle:SEED\n",
                     text);
        std::abort();
    }();
    return parsed;
}

schedule current_schedule() {
    std::lock_guard lock(global().mutex);
    return global().order;
}

void set_schedule(const schedule& s) {
    std::lock_guard lock(global().mutex);
    global().order = s;
}

void reset_schedule() { set_schedule(default_schedule()); }

std::size_t max_dynamic_shared_memory(const void* kernel) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    auto it = g.shared_limits.find(kernel);
    return it == g.shared_limits.end() ? default_shared_limit : it->second;
}

}  // namespace host
}  // namespace vantorel::device
