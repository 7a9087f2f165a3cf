// The host backend's stream-order model: memory allocated under one stream
// and used on another must be waited for, freed memory must be done with,
// copies' writes must be waited for, and wait_stream orders two streams.
#include "device/device.h"
#include "device/host_control.h"
#include "device/launch.cuh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel::device;
using namespace std::chrono_literals;

namespace {

// Stores 7 into the second int32 past p with a relaxed atomic store, so a launch given m.data() +
// 4 writes m.data()[5], which the test reads back straight after launch returns.
void touch_kernel(std::int32_t* p) { __atomic_store_n(&p[1], 7, __ATOMIC_RELAXED); }
// Reads nothing; it exists only so a launch carries a pointer argument, used to show that a
// pointer one past a tracked range draws no fault.
void look_kernel(const std::int32_t* p) {}

// Puts the pointer inside a by-value struct, so the launch check has to find p among the
// argument's bytes rather than take it as a direct pointer argument.
struct wrapped {
    std::int32_t n;
    const std::int32_t* p;  // at offset 8, after the padding
};
void wrapped_kernel(wrapped w) {}

// Memory that the model tracks, as if allocated while `on` was current.
class tracked_memory {
public:
    // The stream_guard makes `on` current only for the note_allocation call, so the model files
    // words_ under `on`; the size is in bytes, e.g. the default 16 words note 64 bytes, which is
    // the size the fault text is checked for.
    tracked_memory(stream on, std::size_t words = 16) : words_(words) {
        const stream_guard current(on);
        host::note_allocation(words_.data(), words_.size() * sizeof(std::int32_t));
    }
    // Frees through free(), so a test that already called free() does not note the same free a
    // second time.
    ~tracked_memory() { free(); }
    void free() {
        // freed_ lets note_free happen at most once per object, whether from an explicit free() or
        // the destructor.
        if (!freed_) host::note_free(words_.data());
        freed_ = true;
    }
    std::int32_t* data() { return words_.data(); }

private:
    std::vector<std::int32_t> words_;
    bool freed_ = false;
};

// One piece of work on the stream.
void some_work(stream on) {
    // Static, so both addresses outlive the queued copy and stay the same across calls; neither is
    // noted as an allocation, so the copy moves the stream's position on by one without touching
    // tracked memory.
    static std::int32_t from = 1, to = 0;
    // ASSERT_EQ inside a void helper returns only from the helper, not from the test that called
    // it.
    ASSERT_EQ(memcpy_async(&to, &from, sizeof to, copy_kind::host_to_host, on), error::success);
}

// Writes one int32 into `device` on stream `on` as a host-to-device copy, so `device` is the side
// the stream-order checks look at.
void copy_in(std::int32_t* device, stream on) {
    const std::int32_t value = 5;
    ASSERT_EQ(memcpy_async(device, &value, sizeof value, copy_kind::host_to_device, on), error::success);
}

// Joins the fault messages one per line so that a failing check prints every fault the model
// recorded.
std::string all(const std::vector<std::string>& faults) {
    std::string out;
    for (const std::string& f : faults) out += f + "\n";
    return out;
}

// Observations are reset before and after each test so faults, counters and positions from one
// test never reach another; the three members are separate streams from device 0's pool.
struct StreamOrder : ::testing::Test {
    void SetUp() override { host::reset_observations(); }
    void TearDown() override { host::reset_observations(); }
    stream a = stream_from_pool(0);
    stream b = stream_from_pool(0);
    stream c = stream_from_pool(0);
};

}  // namespace

// Memory allocated under stream a after some of a's work, then used on b.
TEST_F(StreamOrder, MemoryAllocatedUnderAnotherStreamIsUsedOnlyOnceItsEarlierWorkIsWaitedFor) {
    struct use_case {
        const char* name;
        std::function<void(stream a, stream b)> between;  // after the allocation, before b's use
        bool fault;
    };
    // Only a wait that orders b after a's earlier work, b waiting for a or a being synchronized,
    // clears the fault; a waiting for b orders the streams the other way and leaves b's copy
    // unordered.
    const std::vector<use_case> cases{
        {"no wait", [](stream, stream) {}, true},
        {"b waits for a", [](stream a, stream b) { ASSERT_EQ(wait_stream(b, a), error::success); }, false},
        {"a synchronized", [](stream a, stream) { ASSERT_EQ(synchronize(a), error::success); }, false},
        {"a waits for b, the wrong way", [](stream a, stream b) { ASSERT_EQ(wait_stream(a, b), error::success); },
         true},
    };
    for (const use_case& u : cases) {
        SCOPED_TRACE(u.name);
        // Reset per case, since the fixture's SetUp runs once for the whole loop and an earlier
        // case's fault would otherwise be counted again.
        host::reset_observations();
        // Puts work on a before the allocation, so there is earlier work on a that b's use must be
        // ordered after.
        some_work(a);
        tracked_memory m(a);
        u.between(a, b);
        copy_in(m.data(), b);
        const auto faults = host::stream_order_faults();
        if (u.fault) {
            ASSERT_EQ(faults.size(), 1u) << all(faults);
            EXPECT_NE(faults[0].find("memcpy_async on pool stream"), std::string::npos) << faults[0];
            // 64 bytes is tracked_memory's default of 16 words times 4 bytes.
            EXPECT_NE(faults[0].find("64 bytes allocated on pool stream"), std::string::npos) << faults[0];
            EXPECT_NE(faults[0].find("does not wait for"), std::string::npos) << faults[0];
        } else {
            EXPECT_TRUE(faults.empty()) << all(faults);
        }
        ASSERT_EQ(synchronize(b), error::success);  // so that the free is fine
    }
}

// b's wait covers a only up to its position at the moment of the wait; the second piece of work
// and the allocation come after it, so b's copy draws one fault.
TEST_F(StreamOrder, AWaitCoversOnlyTheWorkQueuedBeforeIt) {
    some_work(a);
    ASSERT_EQ(wait_stream(b, a), error::success);
    some_work(a);  // after the wait: b is not ordered after this one
    tracked_memory m(a);
    copy_in(m.data(), b);
    EXPECT_EQ(host::stream_order_faults().size(), 1u) << all(host::stream_order_faults());
    ASSERT_EQ(synchronize(b), error::success);
}

TEST_F(StreamOrder, UseOnTheAllocatingStreamAndOfUntrackedMemoryIsFine) {
    some_work(a);
    tracked_memory m(a);
    // Use on the stream the memory was allocated under needs no wait, and neither does reading it
    // back on that stream.
    copy_in(m.data(), a);
    std::int32_t out = 0;
    ASSERT_EQ(memcpy_async(&out, m.data(), sizeof out, copy_kind::device_to_host, a), error::success);
    std::int32_t untracked = 0;
    // The stack int was never noted as an allocation, so nothing constrains its use on b.
    copy_in(&untracked, b);
    // The host side of a copy is no device memory, though on host every
    // CPU allocation may be tracked: here a buffer made under a, used on b.
    tracked_memory on_b(b);
    // Here m, a's memory, is only the host-side source, while the device side on_b belongs to b
    // itself, so no rule applies; the next copy swaps directions with the same effect.
    ASSERT_EQ(memcpy_async(on_b.data(), m.data(), 4, copy_kind::host_to_device, b), error::success);
    ASSERT_EQ(memcpy_async(m.data(), on_b.data(), 4, copy_kind::device_to_host, b), error::success);
    EXPECT_TRUE(host::stream_order_faults().empty()) << all(host::stream_order_faults());
}

TEST_F(StreamOrder, MemoryWithoutAGuardIsFiledUnderTheDefaultStream) {
    some_work(default_stream(0));
    std::vector<std::int32_t> words(4);
    // No stream_guard is active, so the test expects the model to file this range under device 0's
    // default stream, which already has work that b does not wait for.
    host::note_allocation(words.data(), 16);
    copy_in(words.data(), b);
    const auto faults = host::stream_order_faults();
    ASSERT_EQ(faults.size(), 1u) << all(faults);
    EXPECT_NE(faults[0].find("allocated on the default stream"), std::string::npos) << faults[0];
    ASSERT_EQ(synchronize(b), error::success);
    // No tracked_memory owns these words, so the free has to be noted by hand.
    host::note_free(words.data());
}

TEST_F(StreamOrder, LaunchesTouchTheMemoryTheirArgumentsPointInto) {
    some_work(a);
    tracked_memory m(a);
    // m.data() + 4 lies inside m's 64 bytes, and b never waited for a, so this launch is one of
    // the two faults.
    launch(touch_kernel, {.name = "touch_kernel", .grid = {1}, .block = {32}, .on = b}, m.data() + 4);
    // m.data() + 15 is the last word of m; it reaches the model only inside wrapped's bytes and
    // still draws the second fault, on stream c.
    launch(wrapped_kernel, {.name = "wrapped_kernel", .grid = {1}, .block = {1}, .on = c},
           wrapped{3, m.data() + 15});
    EXPECT_EQ(m.data()[5], 7);
    const auto faults = host::stream_order_faults();
    ASSERT_EQ(faults.size(), 2u) << all(faults);
    // rfind with position 0 returns 0 only when the message starts with the text, so this checks
    // the prefix.
    EXPECT_EQ(faults[0].rfind("touch_kernel on pool stream", 0), 0u) << faults[0];
    EXPECT_EQ(faults[1].rfind("wrapped_kernel on pool stream", 0), 0u) << faults[1];

    // Past the end is another allocation's, or none.
    host::reset_observations();
    // m.data() + 16 is byte 64, just past m's range, so no tracked allocation contains it and no
    // fault is expected.
    launch(look_kernel, {.name = "look_kernel", .grid = {1}, .block = {1}, .on = b}, m.data() + 16);
    EXPECT_TRUE(host::stream_order_faults().empty()) << all(host::stream_order_faults());
    ASSERT_EQ(synchronize(b), error::success);
    ASSERT_EQ(synchronize(c), error::success);
}

// Memory of stream a used on b, then freed back into a's pool.
TEST_F(StreamOrder, FreedMemoryMustBeDoneWithByTheOtherStreams) {
    struct free_case {
        const char* name;
        std::function<void(stream a, stream b)> before_free;
        bool fault;
    };
    // A free is fine only once b is known to have finished with the memory: b synchronized, a
    // waiting for b, or b's later callback having run; b waiting for a says nothing about b's own
    // use.
    const std::vector<free_case> cases{
        {"b still busy", [](stream, stream) {}, true},
        {"b synchronized", [](stream, stream b) { ASSERT_EQ(synchronize(b), error::success); }, false},
        {"a waits for b", [](stream a, stream b) { ASSERT_EQ(wait_stream(a, b), error::success); }, false},
        {"b's callback has run",
         [](stream, stream b) {
             // The counter is read before the callback is added, so the loop below waits for this
             // very callback and not an earlier one.
             const std::uint64_t run = host::read_counters().callbacks_run;
             ASSERT_EQ(add_callback(b, [](error, void*) {}, nullptr), error::success);
             // Counted once the callback thread has noted what it means.
             while (host::read_counters().callbacks_run == run) std::this_thread::sleep_for(1ms);
         },
         false},
        {"b waits for a, the wrong way", [](stream a, stream b) { ASSERT_EQ(wait_stream(b, a), error::success); },
         true},
    };
    for (const free_case& f : cases) {
        SCOPED_TRACE(f.name);
        host::reset_observations();
        tracked_memory m(a);
        // b waits for a before its copy, so the use itself breaks no rule and only the free is in
        // question.
        ASSERT_EQ(wait_stream(b, a), error::success);
        copy_in(m.data(), b);
        f.before_free(a, b);
        // Frees a's memory while b's copy may still be pending; freed_ keeps the destructor at the
        // end of the iteration from noting it again.
        m.free();
        const auto faults = host::stream_order_faults();
        if (f.fault) {
            ASSERT_EQ(faults.size(), 1u) << all(faults);
            EXPECT_NE(faults[0].find("were freed while pool stream"), std::string::npos) << faults[0];
        } else {
            EXPECT_TRUE(faults.empty()) << all(faults);
        }
        ASSERT_EQ(synchronize(b), error::success);
    }
}

TEST_F(StreamOrder, WorkOnMemoryThatAnotherStreamsCopyWroteWaitsForTheCopy) {
    ASSERT_EQ(synchronize(b), error::success);  // b's earlier work is done: only the write is in question
    // m is b's own memory, so b's launch breaks no allocation rule; only a's write into it can be
    // unordered.
    tracked_memory m(b);
    copy_in(m.data(), a);  // a "weight upload" on another stream
    // b launches on m without waiting for a's copy, so the model sees work on memory that another
    // stream's copy wrote.
    launch(touch_kernel, {.name = "touch_kernel", .grid = {1}, .block = {1}, .on = b}, m.data());
    auto faults = host::stream_order_faults();
    // At least one fault is required and only the last one is checked for the copy-write text.
    ASSERT_GE(faults.size(), 1u);
    EXPECT_NE(faults.back().find("that a copy on pool stream"), std::string::npos) << faults.back();

    host::reset_observations();
    copy_in(m.data(), a);
    // With b waiting for a after the copy, the same launch on b is ordered after the write and no
    // fault is expected.
    ASSERT_EQ(wait_stream(b, a), error::success);
    launch(touch_kernel, {.name = "touch_kernel", .grid = {1}, .block = {1}, .on = b}, m.data());
    ASSERT_EQ(synchronize(a), error::success);
    EXPECT_TRUE(host::stream_order_faults().empty()) << all(host::stream_order_faults());
}

// Each some_work moves a's position on by one, so after the third one it is at + 1, while b's
// record of a stays at the position taken by the wait.
TEST_F(StreamOrder, WaitsCountPositionsAndPassOnWhatTheWaitedStreamWaitedFor) {
    some_work(a);
    some_work(a);
    const std::uint64_t at = host::stream_position(a);
    ASSERT_EQ(wait_stream(b, a), error::success);
    EXPECT_EQ(host::waited_for(b, a), at);
    some_work(a);
    EXPECT_EQ(host::waited_for(b, a), at);  // later work is not covered
    EXPECT_EQ(host::stream_position(a), at + 1);
    ASSERT_EQ(wait_stream(c, b), error::success);
    // c waits for b, and b had waited for a, so c's record of a is at least at, passed on through
    // b.
    EXPECT_GE(host::waited_for(c, a), at);  // through b
    // A stream's record of itself equals its own position, and waiting on itself succeeds.
    EXPECT_EQ(host::waited_for(a, a), host::stream_position(a));
    EXPECT_EQ(wait_stream(a, a), error::success);
}

// The callback sleeps 50 ms before storing 1; the test expects value to be 1 right after
// wait_stream returns, so the wait returns only once a's queued callback has run.
TEST_F(StreamOrder, WaitStreamLetsLaterWorkFindTheOtherStreamsCallbacksDone) {
    std::atomic<int> value{0};
    auto slow = [](error, void* p) {
        std::this_thread::sleep_for(50ms);
        static_cast<std::atomic<int>*>(p)->store(1);
    };
    ASSERT_EQ(add_callback(a, slow, &value), error::success);
    ASSERT_EQ(wait_stream(b, a), error::success);
    EXPECT_EQ(value.load(), 1);
}

TEST_F(StreamOrder, WaitStreamReportsAStickyError) {
    // The injected error on a is returned by a wait in either direction, whether a is the stream
    // waited for or the one waiting, and it is also reported as the last error.
    host::inject_stream_error(a, error::illegal_address);
    EXPECT_EQ(wait_stream(b, a), error::illegal_address);
    EXPECT_EQ(get_last_error(), error::illegal_address);
    EXPECT_EQ(wait_stream(a, b), error::illegal_address);
    host::clear_stream_error(a);
    (void)get_last_error();
    EXPECT_EQ(wait_stream(b, a), error::success);
}

TEST_F(StreamOrder, TwoDimensionalCopiesMoveRowsAtTheirPitchesAsOnePieceOfWork) {
    // Three source rows of two int32, 8 bytes each, packed at an 8-byte pitch.
    const std::vector<std::int32_t> rows{1, 2, 3, 4, 5, 6};  // 3 rows of 2
    // The destination is three rows of four int32, a 16-byte pitch.
    std::vector<std::int32_t> matrix(3 * 4, 0);
    {
        // matrix is b's memory; the copy touches all three of its rows.
        const stream_guard current(b);
        host::note_allocation(matrix.data(), matrix.size() * sizeof(std::int32_t));
    }
    const std::uint64_t before = host::stream_position(b);
    // Writing from matrix + 1 with pitch 16, width 8 and height 3 puts row r into ints 4r + 1 and
    // 4r + 2, giving the expected 0, 1, 2, 0 pattern.
    ASSERT_EQ(memcpy_2d_async(matrix.data() + 1, 16, rows.data(), 8, 8, 3, copy_kind::host_to_device, b),
              error::success);
    EXPECT_EQ(matrix, (std::vector<std::int32_t>{0, 1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0}));
    EXPECT_EQ(host::stream_position(b), before + 1);
    // The whole 2D copy counts as one copy of 3 rows times 8 bytes, 24 bytes, and one step of b's
    // position.
    EXPECT_EQ(host::read_counters().copies, 1u);
    EXPECT_EQ(host::read_counters().bytes_by_kind[int(copy_kind::host_to_device)], 24u);
    // A destination pitch of 4 is narrower than the 8-byte width, so the call is refused with
    // invalid_value.
    EXPECT_EQ(memcpy_2d_async(matrix.data(), 4, rows.data(), 8, 8, 3, copy_kind::host_to_device, b),
              error::invalid_value);
    (void)get_last_error();
    EXPECT_TRUE(host::stream_order_faults().empty()) << all(host::stream_order_faults());
    host::note_free(matrix.data());
}

TEST_F(StreamOrder, ATwoDimensionalCopyIsCheckedOnEveryRow) {
    // Rows 0 and 1 of the device side lie in b's memory, row 2 in memory
    // that a allocated after work b does not wait for: only the last row
    // breaks the rule.
    for (const copy_kind kind : {copy_kind::host_to_device, copy_kind::device_to_host}) {
        SCOPED_TRACE(kind == copy_kind::host_to_device ? "written" : "read");
        host::reset_observations();
        // 8 int32 are 32 bytes, four 8-byte rows; the first 16 bytes (rows 0 and 1) are filed
        // under b and the last 16 (rows 2 and 3) under a.
        std::vector<std::int32_t> device(8, 0);  // 4 rows of 8 bytes
        std::vector<std::int32_t> host_rows(6, 1);
        {
            const stream_guard current(b);
            host::note_allocation(device.data(), 16);
        }
        some_work(a);
        {
            const stream_guard current(a);
            host::note_allocation(device.data() + 4, 16);
        }
        const bool in = kind == copy_kind::host_to_device;
        // Three 8-byte rows at pitch 8 cover bytes 0 to 23, so row 2, bytes 16 to 23, falls in a's
        // range and draws the one fault whether the device side is written or read.
        ASSERT_EQ(memcpy_2d_async(in ? static_cast<void*>(device.data()) : host_rows.data(), 8,
                                  in ? static_cast<const void*>(host_rows.data()) : device.data(), 8, 8, 3, kind, b),
                  error::success);
        const auto faults = host::stream_order_faults();
        ASSERT_EQ(faults.size(), 1u) << all(faults);
        EXPECT_NE(faults[0].find("16 bytes allocated on pool stream"), std::string::npos) << faults[0];
        ASSERT_EQ(synchronize(b), error::success);
        host::note_free(device.data());
        host::note_free(device.data() + 4);
    }
}

TEST_F(StreamOrder, LaunchesKnowTheirPlaceInTheirStreamsWork) {
    std::int32_t words[2] = {};
    const std::uint64_t before = host::stream_position(b);
    launch(touch_kernel, {.name = "touch_kernel", .grid = {1}, .block = {1}, .on = b}, words);
    const auto trace = host::launch_trace();
    ASSERT_EQ(trace.size(), 1u);
    // The launch is one piece of b's work, so the trace records it at b's position before the
    // launch plus one.
    EXPECT_EQ(trace[0].position, before + 1);
}
