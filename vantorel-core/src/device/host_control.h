#pragma once
// Test controls of the host backend: fault injection, the virtual device and
// observation of what was launched and copied. Only exists in host builds.
#include "device/device.h"
#include "simt/schedule.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::device::host {

struct launch_record {
    const void* kernel = nullptr;
    std::string name;
    extent grid;
    extent block;
    std::size_t shared_bytes = 0;
    stream on;
    std::uint64_t position = 0;  // the launch's place in the work of its stream, from 1
};

struct counters {
    std::uint64_t launches = 0;
    std::uint64_t copies = 0;  // every memcpy_async, whatever its kind
    std::uint64_t copies_by_kind[4] = {};  // indexed by copy_kind
    std::uint64_t bytes_by_kind[4] = {};
    std::uint64_t callbacks_added = 0;
    std::uint64_t callbacks_run = 0;
    std::uint64_t pinned_allocations = 0;  // successful alloc_pinned calls that allocated
    // Time inside the emulator's launches, on the launching threads: wall
    // time, and those threads' own CPU time (the pool's workers not counted).
    std::uint64_t kernel_ns = 0;
    std::uint64_t kernel_thread_cpu_ns = 0;
    // Wall time of add_callback handing callbacks to the callback thread, on
    // the adding threads.
    std::uint64_t callback_posting_ns = 0;
};

// The launches that passed validation since the last reset, in order (the
// newest 4096 of them).
std::vector<launch_record> launch_trace();
counters read_counters();
// Clears the trace, the counters and the stream-order faults.
void reset_observations();

// The stream-order model. The host runs every stream's work at once, so it
// cannot show a race between streams; instead it checks the two rules of a
// stream-ordered caching allocator (one pool per stream, a freed block
// handed out again at once to later work of its own stream):
//   - memory allocated while stream A was current may be in use by A's
//     earlier work, so work on another stream B may touch it only once B
//     waits for A's work up to the allocation (wait_stream), or that work
//     is known done (synchronize, or a callback queued after it has run);
//   - freed memory goes back to A's pool, so every other stream's use of it
//     must be done or waited for by A by then.
// It also keeps writes ordered: work that touches memory another stream's
// copy wrote must wait for that copy. Launches touch the tracked memory
// that their arguments point into (every 8-byte word of an argument is
// looked up), copies their device side(s). Only registered allocations are
// tracked (see device/host_allocations.h); each broken rule is recorded as a
// fault, in words.
void note_allocation(const void* p, std::size_t bytes);  // made with the calling thread's current stream
void note_free(const void* p);
// The number of work items (launches, copies, callbacks) queued on the
// stream so far.
std::uint64_t stream_position(stream s);
// How many of `on`'s first work items the later work of `waiting` is
// ordered after, through waits.
std::uint64_t waited_for(stream waiting, stream on);
// The broken rules since the last reset, oldest first.
std::vector<std::string> stream_order_faults();

// While on, under callgrind, the emulated launches of the calling thread are
// left out of the collection: the thread's collection must be on whenever
// this changes (the fibers of the emulator defeat --toggle-collect).
void leave_launches_uncollected(bool on);

// A sticky error on a stream: every later callback receives it, synchronize
// and asynchronous work on the stream return it, until cleared.
void inject_stream_error(stream s, error e);
void clear_stream_error(stream s);
// A sticky error of a virtual device's context, as a faulting kernel leaves
// it (or initialization, as CUDA answers a child of fork() whose parent had
// initialised it): besides all work on the device's streams, cudaGetDevice
// on a thread whose current device it is and cudaSetDevice to it fail, so
// PyTorch's current_device and the guards' constructors throw, and the
// guards' destructors warn. Until cleared.
void inject_device_error(int device_index, error e);
void clear_device_error(int device_index);
// What the guards warned of since the last reset_observations, oldest first:
// the host's stand-in for PyTorch's warnings (also printed to stderr).
std::vector<std::string> device_warnings();
// The next add_callback fails with e (and queues nothing).
void fail_next_add_callback(error e);
// The launch that comes after `passing` more launches have passed
// validation fails with e instead of running, as a launch the GPU refuses.
void fail_next_launch(error e, int passing = 0);
// The next n pinned allocations fail with memory_allocation.
void fail_next_pinned_allocations(int n = 1);
// The next free of pinned memory fails with e (the memory goes all the same,
// so nothing leaks).
void fail_next_pinned_free(error e);
// Pinned allocations wait, from now until released or for at most `seconds`,
// so a test can see what other threads do while one is stuck in there.
void hold_pinned_allocations(double seconds);
void release_pinned_allocations();
// How many pinned allocations wait on the hold now.
int held_pinned_allocations();

// The virtual devices' properties; the defaults fit every kernel instance.
// A device's compute capability (major, minor) also decides, as on a GPU,
// whether the build's kernels have an image for it (kernel_image).
// set_properties sets every device's, set_device_properties one device's;
// reset_properties gives every device the defaults.
properties default_properties();
void set_properties(const properties& p);
void set_device_properties(int device_index, const properties& p);
void reset_properties();

// How many virtual devices there are (1 to 8; 1 at start). An engine whose
// device is the CPU runs on its constructing thread's current device.
void set_device_count(int n);
// Whether a virtual device has its primary context. As with CUDA 12, one is
// made by cudaSetDevice (a guard's constructor), by the first pool stream of
// the device, and by work in the current device's context (launches,
// pinned allocations, kernel attributes and queries); never by a guard's
// destructor, which restores only a device that has one.
bool has_context(int device_index);
// Forgets every context, as in a new process.
void forget_contexts();

// CUDA's rule for a list of compute capabilities as built_architectures()
// writes it: machine code for X.Y runs on X.Z for every Z >= Y, PTX for X.Y
// on every capability from X.Y on. kernel_image applies it to the build's
// list and the virtual device.
bool has_image(std::string_view architectures, int major, int minor);

// The dynamic shared memory a launch of the kernel may use now: 48 KiB, or
// the value set through set_max_dynamic_shared_memory.
std::size_t max_dynamic_shared_memory(const void* kernel);

// The order in which the emulator resumes a block's threads after each
// barrier and warp collective; launches read it when they start. The default
// is a seeded shuffle, or what VANTOREL_SIMT_SCHEDULE says: "index",
// "reverse", "shuffle" or "shuffle:SEED" (a bad value aborts the process).
using simt::schedule;
using simt::schedule_order;
schedule default_schedule();
schedule current_schedule();
void set_schedule(const schedule& s);
void reset_schedule();

}  // namespace vantorel::device::host
