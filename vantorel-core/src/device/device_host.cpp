// The host backend: CPU stand-ins for the CUDA runtime.
//
// Every launch and copy completes before its call returns (launchers free
// temporaries right after queuing, and ATen CPU operators run eagerly, so
// deferred work would read freed memory). Stream callbacks run on one
// callback thread, in order, and later work of their stream waits for them.
#include "check.h"
#include "device/host_control.h"
#include "device/launch.cuh"
#include "simt/execute.h"

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <time.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

namespace vantorel::device {
namespace {

constexpr int pool_size = 32;  // as PyTorch's per-device stream pool
constexpr std::size_t default_shared_limit = 48 * 1024;
// Long runs (benchmarks, engine tests) must not grow the trace without end.
constexpr std::size_t trace_capacity = 4096;

struct host_stream {
    int id = 0;
    std::mutex mutex;
    std::condition_variable idle;
    int pending_callbacks = 0;
    error sticky = error::success;
};

struct pending_callback {
    host_stream* on;
    callback_fn fn;
    void* user;
};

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
            c.fn(status, c.user);
            note_callback_run();
            {
                std::lock_guard lock(c.on->mutex);
                --c.on->pending_callbacks;
            }
            c.on->idle.notify_all();
        }
    }
    static void note_callback_run();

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
    properties props = host::default_properties();
    host::schedule order = host::default_schedule();
    std::unordered_map<const void*, std::size_t> shared_limits;
    std::deque<host::launch_record> trace;  // the newest trace_capacity launches
    host::counters counters;
    error fail_add_callback = error::success;
    int fail_pinned = 0;
    std::chrono::steady_clock::time_point hold_pinned_until{};  // no hold once past
    int held_pinned = 0;
    std::condition_variable pinned_hold_changed;
    std::map<const char*, std::size_t, std::less<>> pinned;  // start -> bytes
    callback_thread callbacks;

    state() {
        for (int i = 0; i < pool_size; ++i) pool[i].id = i + 1;
    }
};

state& global() {
    static state* s = new state;  // never destroyed: the callback thread may outlive main
    return *s;
}

void callback_thread::note_callback_run() {
    std::lock_guard lock(global().mutex);
    ++global().counters.callbacks_run;
}

thread_local error last_error = error::success;
thread_local int current_device_index = 0;
thread_local host_stream* current = nullptr;

host_stream* as_host(stream s) {
    return s.handle() ? static_cast<host_stream*>(s.handle()) : &global().default_stream;
}

error fail(error e) {
    last_error = e;
    return e;
}

// Work queued after a callback starts only once the callback is done.
// Returns the stream's sticky error.
error wait_for_callbacks(host_stream& h) {
    std::unique_lock lock(h.mutex);
    h.idle.wait(lock, [&] { return h.pending_callbacks == 0; });
    return h.sticky;
}

bool valid_device(int index) { return index == 0; }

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
        case error::invalid_resource_handle: return "invalid resource handle";
        case error::not_ready: return "device not ready";
        case error::illegal_address: return "an illegal memory access was encountered";
        case error::launch_out_of_resources: return "too many resources requested for launch";
        case error::launch_failure: return "unspecified launch failure";
        case error::unknown: return "unknown error";
    }
    return "unrecognized error code";
}

error get_last_error() noexcept { return std::exchange(last_error, error::success); }
error peek_last_error() noexcept { return last_error; }

int device_count() { return 1; }
int current_device() { return current_device_index; }

stream default_stream(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    return stream(&global().default_stream, device_index);
}

stream stream_from_pool(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return stream(&g.pool[g.next_pool++ % pool_size], device_index);
}

stream current_stream(int device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    return stream(current ? current : &global().default_stream, device_index);
}

device_guard::device_guard(int device_index) : previous_(current_device_index) {
    VANTOREL_CHECK(valid_device(device_index));
    current_device_index = device_index;
}
device_guard::~device_guard() { current_device_index = previous_; }

stream_guard::stream_guard(stream s)
    : previous_device_(current_device_index), previous_stream_(current_stream(s.device_index())) {
    current_device_index = s.device_index();
    current = as_host(s);
}
stream_guard::~stream_guard() {
    current = as_host(previous_stream_);
    current_device_index = previous_device_;
}

error memcpy_async(void* dst, const void* src, std::size_t bytes, copy_kind kind, stream s) {
    if ((dst == nullptr || src == nullptr) && bytes > 0) return fail(error::invalid_value);
    if (error e = wait_for_callbacks(*as_host(s)); e != error::success) return fail(e);
    if (bytes > 0) std::memmove(dst, src, bytes);
    auto& g = global();
    std::lock_guard lock(g.mutex);
    ++g.counters.copies;
    ++g.counters.copies_by_kind[static_cast<int>(kind)];
    g.counters.bytes_by_kind[static_cast<int>(kind)] += bytes;
    return error::success;
}

error add_callback(stream s, callback_fn fn, void* user) {
    auto& g = global();
    host_stream& h = *as_host(s);
    {
        std::lock_guard lock(g.mutex);
        if (g.fail_add_callback != error::success)
            return fail(std::exchange(g.fail_add_callback, error::success));
        ++g.counters.callbacks_added;
    }
    {
        std::lock_guard lock(h.mutex);
        ++h.pending_callbacks;
    }
    const auto since = std::chrono::steady_clock::now();
    g.callbacks.post({&h, fn, user});
    const auto posting = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    std::lock_guard lock(g.mutex);
    g.counters.callback_posting_ns += static_cast<std::uint64_t>(posting.count());
    return error::success;
}

error synchronize(stream s) {
    if (error e = wait_for_callbacks(*as_host(s)); e != error::success) return fail(e);
    return error::success;
}

error alloc_pinned(void** ptr, std::size_t bytes) {
    if (ptr == nullptr) return fail(error::invalid_value);
    *ptr = nullptr;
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

error free_pinned(void* ptr) {
    if (ptr == nullptr) return error::success;
    auto& g = global();
    std::lock_guard lock(g.mutex);
    auto it = g.pinned.find(static_cast<const char*>(ptr));
    if (it == g.pinned.end()) return fail(error::invalid_value);
    g.pinned.erase(it);
    std::free(ptr);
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
    return g.props;
}

error set_max_dynamic_shared_memory(const void* kernel, int bytes) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (kernel == nullptr) return fail(error::invalid_device_function);
    if (bytes < 0 || static_cast<std::size_t>(bytes) > g.props.shared_mem_per_block_optin)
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
    auto& g = global();
    std::lock_guard lock(g.mutex);
    const int warps = (block_size + 31) / 32;
    int n = std::min(32, 64 / warps);
    if (dynamic_shared_bytes > 0)
        n = std::min<std::size_t>(n, g.props.shared_mem_per_block_optin / dynamic_shared_bytes);
    *blocks = n;
    return error::success;
}

namespace detail {

void host_launch(const void* kernel, const launch_config& config, const std::function<void()>& body) {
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
    if (error e = wait_for_callbacks(h); e != error::success) {
        fail(e);
        return;
    }
    simt::schedule order;
    {
        auto& g = global();
        std::lock_guard lock(g.mutex);
        if (g.trace.size() == trace_capacity) g.trace.pop_front();
        g.trace.push_back({kernel, config.name, grid, block, config.shared_bytes, config.on});
        ++g.counters.launches;
        order = g.order;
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
    global().props = p;
}

void reset_properties() { set_properties(default_properties()); }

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
