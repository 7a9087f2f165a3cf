// The host backend's stand-ins must behave as CUDA does where the engine
// relies on it: stream order, callbacks on another thread, sticky errors,
// pinned memory, launch validation and the shared-memory attribute.
#include "device/device.h"
#include "device/host_control.h"
#include "device/launch.cuh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel::device;
using namespace std::chrono_literals;

namespace {

// Each emulated thread adds one, so after a launch the counter holds grid volume times block
// volume; the tests read it right after `launch` returns, without synchronizing, and expect the
// full count.
void add_one_kernel(int* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

// Every test starts with no recorded observations, default device properties and no pending last
// error, so a `get_last_error` check sees only what that test caused.
struct Fixture : ::testing::Test {
    void SetUp() override {
        host::reset_observations();
        host::reset_properties();
        (void)get_last_error();
    }
    // Clears any error a test injected on `s`, so it does not outlive that test.
    void TearDown() override { host::clear_stream_error(s); }
    // Each test gets its own pool stream on device 0, apart from the default stream.
    stream s = stream_from_pool(0);
};

// The launch's outcome: what the launch check raised, or success. A failed
// launch names its kernel and leaves no error behind.
error launch_status(void (*kernel)(int*), const launch_config& config, int* counter) {
    // Turns a throwing launch into its error code, so table-driven cases can compare codes instead
    // of catching.
    try {
        launch(kernel, config, counter);
    } catch (const launch_error& e) {
        // Expects the plain form, for example "add_one_kernel: invalid configuration argument".
        // Only launches that fail on their own fit it; a sticky error found at launch has a longer
        // message, checked in its own test below.
        EXPECT_EQ(std::string(e.what()), std::string(config.name) + ": " + error_string(e.code()));
        // A launch that raises has already consumed the last error; none is left for a later call
        // to find.
        EXPECT_EQ(get_last_error(), error::success);
        return e.code();
    }
    return error::success;
}

// Blocks the test until a stream callback has run, and records the status it was given and the
// thread it ran on. A promise can be set only once, so one probe serves a single callback.
struct callback_probe {
    std::promise<std::pair<error, std::thread::id>> done;
    static void record(error status, void* self) {
        static_cast<callback_probe*>(self)->done.set_value({status, std::this_thread::get_id()});
    }
};

}  // namespace

using DeviceLayer = Fixture;

TEST_F(DeviceLayer, StreamsComeFromAPoolAndGuardsRestoreTheCurrentOne) {
    stream a = stream_from_pool(0), b = stream_from_pool(0);
    // Two draws from the pool must not hand out the same stream.
    EXPECT_NE(a, b);
    EXPECT_EQ(current_stream(), default_stream(0));
    {
        stream_guard outer(a);
        EXPECT_EQ(current_stream(), a);
        {
            // Guards nest: each destructor restores the stream that was current when it was made,
            // not the default.
            stream_guard inner(b);
            EXPECT_EQ(current_stream(), b);
        }
        EXPECT_EQ(current_stream(), a);
    }
    EXPECT_EQ(current_stream(), default_stream(0));
}

TEST_F(DeviceLayer, WorkOnOneStreamRunsInOrder) {
    std::vector<int> a{1, 2, 3, 4}, b(4), c(4);
    // Sixteen bytes are the four ints. The second copy reads `b`, which the first copy wrote, so
    // `c` equals `a` only if the stream keeps the copies in order.
    ASSERT_EQ(memcpy_async(b.data(), a.data(), 16, copy_kind::host_to_device, s), error::success);
    ASSERT_EQ(memcpy_async(c.data(), b.data(), 16, copy_kind::device_to_host, s), error::success);
    EXPECT_EQ(c, a);
    const host::counters n = host::read_counters();
    EXPECT_EQ(n.copies, 2u);
    // `bytes_by_kind` is indexed by the copy kind, one total per direction.
    EXPECT_EQ(n.bytes_by_kind[int(copy_kind::host_to_device)], 16u);
    EXPECT_EQ(n.bytes_by_kind[int(copy_kind::device_to_host)], 16u);
}

TEST_F(DeviceLayer, CallbackRunsOnAnotherThreadAfterEarlierWorkAndLaterWorkWaits) {
    int value = 0, seen_by_callback = -1;
    struct ctx {
        int* value;
        int* seen;
    } c{&value, &seen_by_callback};
    int one = 1;
    // The stream sets `value` to 1 before either callback is queued.
    ASSERT_EQ(memcpy_async(&value, &one, sizeof one, copy_kind::host_to_device, s), error::success);
    callback_probe probe;
    // Sleeps before reading, so a later copy that did not wait for the callback would already have
    // written 2.
    auto slow = [](error, void* p) {
        std::this_thread::sleep_for(50ms);
        auto* x = static_cast<ctx*>(p);
        *x->seen = *x->value;
    };
    ASSERT_EQ(add_callback(s, slow, &c), error::success);
    ASSERT_EQ(add_callback(s, &callback_probe::record, &probe), error::success);
    // Queued after the callbacks: must not run before they are done.
    int two = 2;
    ASSERT_EQ(memcpy_async(&value, &two, sizeof two, copy_kind::host_to_device, s), error::success);
    // Read without synchronizing: the copy of 2 must not have run before the slow callback read
    // `value`, which therefore still saw 1.
    EXPECT_EQ(seen_by_callback, 1);
    auto [status, thread] = probe.done.get_future().get();
    EXPECT_EQ(status, error::success);
    // The callback ran on a thread other than the one that queued it.
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(synchronize(s), error::success);
    // Both callbacks ran, the slow one and the probe.
    EXPECT_EQ(host::read_counters().callbacks_run, 2u);
}

TEST_F(DeviceLayer, StickyErrorReachesTheNextCallbackAndSynchronize) {
    // A sticky error stays on the stream: every later callback, synchronize and copy on it reports
    // the same code.
    host::inject_stream_error(s, error::illegal_address);
    callback_probe probe;
    ASSERT_EQ(add_callback(s, &callback_probe::record, &probe), error::success);
    auto [status, thread] = probe.done.get_future().get();
    EXPECT_EQ(status, error::illegal_address);
    EXPECT_STREQ(error_string(status), "an illegal memory access was encountered");
    EXPECT_EQ(synchronize(s), error::illegal_address);
    int x = 0, y = 1;
    EXPECT_EQ(memcpy_async(&x, &y, sizeof x, copy_kind::host_to_host, s), error::illegal_address);
    // The refused copy never ran: `x` keeps 0 and never receives `y`'s 1.
    EXPECT_EQ(x, 0);
}

TEST_F(DeviceLayer, InjectedAddCallbackFailureQueuesNothing) {
    // Fails only the next `add_callback`, with the given code.
    host::fail_next_add_callback(error::invalid_resource_handle);
    callback_probe probe;
    EXPECT_EQ(add_callback(s, &callback_probe::record, &probe), error::invalid_resource_handle);
    EXPECT_STREQ(error_string(error::invalid_resource_handle), "invalid resource handle");
    EXPECT_EQ(synchronize(s), error::success);
    // The failed add queued nothing, so the probe's promise is still unset and can serve the next
    // add.
    EXPECT_EQ(host::read_counters().callbacks_added, 0u);
    EXPECT_EQ(add_callback(s, &callback_probe::record, &probe), error::success);  // one-shot
    // Waits for the probe, so it is not destroyed while its callback is still queued.
    probe.done.get_future().get();
}

TEST_F(DeviceLayer, PinnedMemoryIsRecognisedAndFailureIsInjectable) {
    void* p = nullptr;
    // The pinned range is [p, p+10000): byte 9999 is inside it, byte 10000 is not.
    ASSERT_EQ(alloc_pinned(&p, 10000), error::success);
    char* c = static_cast<char*>(p);
    EXPECT_TRUE(is_pinned(c));
    EXPECT_TRUE(is_pinned(c + 9999));
    EXPECT_FALSE(is_pinned(c + 10000));
    int on_stack = 0;
    EXPECT_FALSE(is_pinned(&on_stack));
    EXPECT_EQ(free_pinned_here(p), error::success);
    // Once freed, an address no longer counts as pinned.
    EXPECT_FALSE(is_pinned(c));

    host::fail_next_pinned_allocations(1);
    EXPECT_EQ(alloc_pinned(&p, 64), error::memory_allocation);
    // A failed allocation sets the output pointer to null and also records the code as the last
    // error.
    EXPECT_EQ(p, nullptr);
    EXPECT_STREQ(error_string(error::memory_allocation), "out of memory");
    EXPECT_EQ(get_last_error(), error::memory_allocation);
    // The injected failure hit one allocation only; the next one succeeds.
    ASSERT_EQ(alloc_pinned(&p, 64), error::success);
    EXPECT_EQ(free_pinned_here(p), error::success);
}

TEST_F(DeviceLayer, HeldPinnedAllocationsWaitUntilReleasedOrTheHoldEnds) {
    const auto allocate = [] {
        // Allocates on a new thread, so a held allocation blocks that thread and not the test, and
        // frees at once on success.
        return std::async(std::launch::async, [] {
            void* p = nullptr;
            const error e = alloc_pinned(&p, 64);
            if (e == error::success) (void)free_pinned_here(p);
            return e;
        });
    };
    // Polls every 1 ms, about 10 s at most, until the held allocation is seen, then returns the
    // count of held ones.
    const auto wait_held = [] {
        for (int i = 0; i < 10000 && host::held_pinned_allocations() == 0; ++i) std::this_thread::sleep_for(1ms);
        return host::held_pinned_allocations();
    };

    // With this hold, an allocation waits until `release_pinned_allocations`, since the hold does
    // not run out during the test.
    host::hold_pinned_allocations(60);
    auto released = allocate();
    EXPECT_EQ(wait_held(), 1);
    // Still waiting 50 ms after it was seen held, so the hold really blocks.
    EXPECT_EQ(released.wait_for(50ms), std::future_status::timeout);
    host::release_pinned_allocations();
    EXPECT_EQ(released.get(), error::success);
    EXPECT_EQ(host::held_pinned_allocations(), 0);

    // A hold of 0.2 ends by itself: the allocation succeeds after no less than 150 ms, without a
    // release.
    host::hold_pinned_allocations(0.2);
    const auto start = std::chrono::steady_clock::now();
    auto expired = allocate();
    EXPECT_EQ(expired.get(), error::success);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // Once the timed hold has expired, a new allocation is not held; the 10 s limit only keeps a
    // hang from stalling the run.
    auto free_again = allocate();  // the hold has ended by itself
    EXPECT_EQ(free_again.wait_for(10s), std::future_status::ready);
}

// The cases sit at the limits: 1024 threads pass and 1025 fail, and so do a z extent of 64 against
// 65, a grid y or z of 65535 against 65536, and 48 KiB of shared memory against one byte more. A
// size error yields invalid_value, a shape error invalid_configuration.
TEST_F(DeviceLayer, LaunchValidationSetsTheLastErrorAsCudaDoes) {
    struct launch_case {
        const char* what;
        extent grid, block;
        std::size_t shared;
        error expected;
    };
    const launch_case cases[] = {
        {"empty grid", {0, 1, 1}, {32, 1, 1}, 0, error::invalid_configuration},
        {"empty block", {1, 1, 1}, {0, 1, 1}, 0, error::invalid_configuration},
        {"1025 threads", {1, 1, 1}, {1025, 1, 1}, 0, error::invalid_configuration},
        {"block.z 65", {1, 1, 1}, {1, 1, 65}, 0, error::invalid_configuration},
        {"grid.y 65536", {1, 65536, 1}, {1, 1, 1}, 0, error::invalid_configuration},
        {"grid.z 65536", {1, 1, 65536}, {1, 1, 1}, 0, error::invalid_configuration},
        {"shared above 48 KiB", {1, 1, 1}, {1, 1, 1}, 48 * 1024 + 1, error::invalid_value},
        {"exactly 48 KiB", {1, 1, 1}, {1, 1, 1}, 48 * 1024, error::success},
        {"1024 threads", {1, 1, 1}, {32, 32, 1}, 0, error::success},
    };
    for (const launch_case& c : cases) {
        int counter = 0;
        EXPECT_EQ(launch_status(add_one_kernel,
                                {.name = "add_one_kernel", .grid = c.grid, .block = c.block, .shared_bytes = c.shared, .on = s},
                                &counter),
                  c.expected)
            << c.what;
        // Each success runs every thread once: for the 32 by 32 block, 1 × 1024 = 1024. A refused
        // launch leaves the counter at 0.
        EXPECT_EQ(counter, c.expected == error::success ? int(c.grid.volume() * c.block.volume()) : 0) << c.what;
    }
    // `launch_status` already read each failure's error, so none remains after the loop.
    EXPECT_EQ(get_last_error(), error::success);  // reading clears it
}

TEST_F(DeviceLayer, SharedMemoryAttributeAllowsLargerLaunchesUpToTheOptInLimit) {
    int counter = 0;
    const launch_config big{.name = "add_one_kernel", .grid = {1, 1, 1}, .block = {1, 1, 1}, .shared_bytes = 100 * 1024, .on = s};
    // Without the attribute, 100 KiB is above the 48 KiB default and is refused.
    EXPECT_EQ(launch_status(add_one_kernel, big, &counter), error::invalid_value);
    ASSERT_EQ(set_max_dynamic_shared_memory(add_one_kernel, 100 * 1024), error::success);
    EXPECT_EQ(launch_status(add_one_kernel, big, &counter), error::success);
    EXPECT_EQ(counter, 1);

    // A device whose opt-in limit is 64 KiB: the attribute may not be set above it, and occupancy
    // is computed from these properties.
    host::set_properties({.shared_mem_per_block_optin = 64 * 1024, .major = 8, .minor = 6, .multi_processor_count = 4});
    EXPECT_EQ(device_properties(0).shared_mem_per_block_optin, 64u * 1024);
    EXPECT_EQ(set_max_dynamic_shared_memory(add_one_kernel, 64 * 1024 + 1), error::invalid_value);
    int blocks = 0;
    ASSERT_EQ(occupancy_max_active_blocks(&blocks, add_one_kernel, 128, 32 * 1024), error::success);
    // With 32 KiB of shared memory per block at 128 threads, two blocks are expected on one
    // multiprocessor.
    EXPECT_EQ(blocks, 2);
    // Puts the kernel's attribute back at 48 KiB, which is within the 64 KiB limit.
    ASSERT_EQ(set_max_dynamic_shared_memory(add_one_kernel, 48 * 1024), error::success);
}

TEST_F(DeviceLayer, LaunchTraceRecordsKernelGridBlockAndSharedMemory) {
    int counter = 0;
    launch(add_one_kernel, {.name = "add_one_kernel", .grid = {2, 3, 1}, .block = {4, 1, 2}, .shared_bytes = 128, .on = s},
           &counter);
    EXPECT_EQ(launch_status(add_one_kernel, {.name = "add_one_kernel", .grid = {0, 1, 1}, .block = {1, 1, 1}, .on = s},
                            &counter),
              error::invalid_configuration);
    const auto trace = host::launch_trace();
    // Refused launches leave no entry, so the trace holds only the first, valid launch.
    ASSERT_EQ(trace.size(), 1u);  // the invalid launch is not recorded
    EXPECT_EQ(trace[0].kernel, reinterpret_cast<const void*>(&add_one_kernel));
    EXPECT_EQ(trace[0].name, "add_one_kernel");
    EXPECT_EQ(trace[0].grid, (extent{2, 3, 1}));
    EXPECT_EQ(trace[0].block, (extent{4, 1, 2}));
    EXPECT_EQ(trace[0].shared_bytes, 128u);
    EXPECT_EQ(trace[0].on, s);
    // 2×3×1 blocks of 4×1×2 threads: 6 × 8 = 48 increments.
    EXPECT_EQ(counter, 48);
}

TEST_F(DeviceLayer, CountersTellPinnedAllocationsAndEmulatedKernelTime) {
    void* p = nullptr;
    host::fail_next_pinned_allocations(1);
    EXPECT_EQ(alloc_pinned(&p, 64), error::memory_allocation);
    (void)get_last_error();
    // A zero-byte request succeeds and allocates nothing.
    ASSERT_EQ(alloc_pinned(&p, 0), error::success);  // nothing allocated
    ASSERT_EQ(alloc_pinned(&p, 64), error::success);
    EXPECT_EQ(free_pinned_here(p), error::success);
    // Only the 64-byte allocation counts; the injected failure and the zero-byte request do not.
    EXPECT_EQ(host::read_counters().pinned_allocations, 1u);

    int counter = 0;
    EXPECT_EQ(launch_status(add_one_kernel, {.name = "add_one_kernel", .grid = {0, 1, 1}, .block = {1, 1, 1}, .on = s},
                            &counter),
              error::invalid_configuration);
    // The refused launch ran nothing, so no kernel time has been counted yet.
    EXPECT_EQ(host::read_counters().kernel_ns, 0u);  // refused launches run nothing
    launch(add_one_kernel, {.name = "add_one_kernel", .grid = {4, 1, 1}, .block = {256, 1, 1}, .on = s}, &counter);
    const host::counters n = host::read_counters();
    EXPECT_GT(n.kernel_ns, 0u);
    EXPECT_GT(n.kernel_thread_cpu_ns, 0u);
    // 4 blocks of 256 threads make 1024 increments; the measured wall and thread CPU time are both
    // above zero.
    EXPECT_EQ(counter, 1024);
}

TEST_F(DeviceLayer, AFailedLaunchRaisesNamingTheKernelInstance) {
    // Built at compile time: the kernel name followed by its template arguments in angle brackets.
    static constexpr auto name = instance_name("add_one_kernel", "__half", 16, 128, true, -1);
    EXPECT_STREQ(name.text, "add_one_kernel<__half, 16, 128, true, -1>");
    int counter = 0;
    const launch_config config{.name = name.text, .grid = {2}, .block = {3}, .on = s};
    host::fail_next_launch(error::invalid_configuration);
    try {
        launch(add_one_kernel, config, &counter);
        ADD_FAILURE() << "the launch did not raise";
    } catch (const launch_error& e) {
        // The error names the full instance, template arguments included.
        EXPECT_STREQ(e.what(), "add_one_kernel<__half, 16, 128, true, -1>: invalid configuration argument");
        EXPECT_EQ(e.code(), error::invalid_configuration);
    }
    EXPECT_EQ(get_last_error(), error::success);
    EXPECT_EQ(counter, 0);
    // The failed launch ran no thread and left no trace entry.
    EXPECT_TRUE(host::launch_trace().empty());

    // Only the next launch fails; the trace names the kernel without its
    // template arguments.
    launch(add_one_kernel, config, &counter);
    // Grid 2 by block 3 gives 6 increments, so the injected failure did not carry over to this
    // launch.
    EXPECT_EQ(counter, 6);
    const auto trace = host::launch_trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].name, "add_one_kernel");
}

TEST_F(DeviceLayer, AStickyErrorIsReportedAsFoundAtTheLaunchNotCausedByIt) {
    // A launch's own errors blame the launch; a sticky one was left by some
    // earlier work, and the launch check merely found it.
    struct message_case {
        error e;
        bool sticky;
        const char* text;
    };
    const message_case cases[] = {
        {error::invalid_configuration, false, "invalid configuration argument"},
        {error::launch_out_of_resources, false, "too many resources requested for launch"},
        {error::no_kernel_image, false, "no kernel image is available for execution on the device"},
        {error::invalid_value, false, "invalid argument"},
        {error::illegal_address, true, "an illegal memory access was encountered"},
        {error::device_assert, true, "device-side assert triggered"},
        {error::misaligned_address, true, "misaligned address"},
        {error::launch_failure, true, "unspecified launch failure"},
        {error::illegal_instruction, true, "an illegal instruction was encountered"},
        {error::launch_timeout, true, "the launch timed out and was terminated"},
    };
    static constexpr auto name = instance_name("add_one_kernel", 16);
    int counter = 0;
    for (const message_case& c : cases) {
        SCOPED_TRACE(c.text);
        // Whether a code counts as sticky decides which message form the launch raises.
        EXPECT_EQ(is_sticky(c.e), c.sticky);
        host::fail_next_launch(c.e);
        try {
            launch(add_one_kernel, {.name = name.text, .grid = {1}, .block = {1}, .on = s}, &counter);
            ADD_FAILURE() << "the launch did not raise";
        } catch (const launch_error& e) {
            EXPECT_EQ(e.code(), c.e);
            const std::string found = std::string(c.text) +
                                      ", detected when launching add_one_kernel<16>: an earlier kernel or copy on the "
                                      "device may have caused it; run with CUDA_LAUNCH_BLOCKING=1 to pin it down";
            // An error of the launch's own is prefixed with the instance name; a sticky one names
            // the instance only as where it was detected, with the longer hint.
            EXPECT_EQ(e.what(), c.sticky ? found : std::string("add_one_kernel<16>: ") + c.text);
        }
        EXPECT_EQ(get_last_error(), error::success);
    }
    EXPECT_EQ(counter, 0);
    // Every error CUDA documents as leaving the process unusable.
    for (const int code : {226, 700, 702, 710, 714, 715, 716, 717, 718, 719, 721, 810, 911})
        EXPECT_TRUE(is_sticky(static_cast<error>(code))) << code;
    // These codes must not be sticky.
    for (const int code : {1, 2, 3, 9, 98, 101, 209, 400, 600, 701, 999})
        EXPECT_FALSE(is_sticky(static_cast<error>(code))) << code;
}

TEST_F(DeviceLayer, KernelImagesFollowTheVirtualDevicesComputeCapability) {
    // Machine code for 8.0, 8.6, 8.9, 9.0, 10.0 and 12.0, with PTX from 12.0.
    EXPECT_STREQ(built_architectures(), "8.0,8.6,8.9,9.0,10.0,12.0+PTX");
    struct capability_case {
        int major, minor;
        bool runs;
    };
    // Machine code serves later minor versions of its major; PTX every later
    // capability.
    const capability_case cases[] = {
        {7, 0, false}, {7, 5, false}, {8, 0, true},  {8, 6, true},  {8, 7, true},  {9, 0, true},
        {10, 0, true}, {10, 3, true}, {11, 0, false}, {12, 0, true}, {12, 1, true}, {13, 0, true},
    };
    const void* kernel = reinterpret_cast<const void*>(&add_one_kernel);
    for (const capability_case& c : cases) {
        host::set_properties({.shared_mem_per_block_optin = 100 * 1024, .major = c.major, .minor = c.minor,
                              .multi_processor_count = 4});
        const error e = kernel_image(kernel);
        EXPECT_EQ(e, c.runs ? error::success : error::no_kernel_image) << c.major << "." << c.minor;
        // `kernel_image` also sets the last error to its result, which the read clears for the
        // next case.
        EXPECT_EQ(get_last_error(), e) << c.major << "." << c.minor;
    }
    // A list whose lowest image of a major has a minor above 0.
    EXPECT_FALSE(host::has_image("8.6,9.0", 8, 0));
    EXPECT_TRUE(host::has_image("8.6,9.0", 8, 9));
    EXPECT_FALSE(host::has_image("8.6,9.0", 10, 0));
    EXPECT_TRUE(host::has_image("8.6,9.0+PTX", 10, 0));
    EXPECT_FALSE(host::has_image("8.6,9.0+PTX", 8, 0));
    EXPECT_STREQ(error_string(error::no_kernel_image), "no kernel image is available for execution on the device");
    // A null kernel yields invalid_device_function, which the next line reads to clear it.
    EXPECT_EQ(kernel_image(nullptr), error::invalid_device_function);
    (void)get_last_error();
}
