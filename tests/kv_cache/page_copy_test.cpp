/*
 * Tests copy_segments_cuda, which copies byte ranges between a CUDA byte tensor and a pinned host
 * byte tensor, one range per row of a pinned int64 [n, 3] table read as device offset, host offset
 * and length. The fixture gives every test 64 KiB on each side and resets the host-side
 * observations in SetUp, so launch_trace holds only that test's launches. The tests cover exact
 * copies in both directions, identical results under every thread order, a round trip, the launch
 * shape, an empty table, a failed launch, and argument and bounds checks that must fail before any
 * launch.
 */
#include "kernels/page_copy.h"

#include "device/device.h"
#include "device/host_control.h"
#include "host_page_pool.h"
#include "pinned_int64.h"
#include "schedule_seeds.h"

#include <gtest/gtest.h>

#include <ATen/ops/empty.h>
#include <ATen/ops/randint.h>
#include <c10/util/Exception.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using segment_list = std::vector<std::int64_t>;

// What the copies must do, written byte by byte from the segment rows.
std::vector<std::uint8_t> expected_after(std::vector<std::uint8_t> dst, const std::vector<std::uint8_t>& src,
                                         const segment_list& segments, bool to_host) {
    // Rows come in threes: device offset, host offset, length; the direction picks which column is
    // the source. For {1024, 4401, 64} going to the host, dst[4401..4464] takes src[1024..1087].
    for (std::size_t r = 0; r < segments.size(); r += 3) {
        const std::int64_t src_offset = to_host ? segments[r] : segments[r + 1];
        const std::int64_t dst_offset = to_host ? segments[r + 1] : segments[r];
        // A zero length copies nothing; since no two rows overlap, the order of rows does not
        // change the result.
        for (std::int64_t b = 0; b < segments[r + 2]; ++b) dst[dst_offset + b] = src[src_offset + b];
    }
    return dst;
}

std::vector<std::uint8_t> bytes_of(const at::Tensor& t) {
    const auto* p = static_cast<const std::uint8_t*>(t.data_ptr());
    // One byte per element, so this holds only for byte tensors.
    return {p, p + t.numel()};
}

void fill_random(const at::Tensor& t, int seed) {
    at::manual_seed(seed);
    // Values from 0 to 255 narrow to bytes, and the fixed seed makes each fill repeatable.
    t.copy_(at::randint(0, 256, {t.numel()}, at::TensorOptions().dtype(at::kLong)));
}

class CopySegments : public ::testing::Test {
protected:
    void SetUp() override { device::host::reset_observations(); }

    // 64 KiB of pinned host memory from a pool's region and 64 KiB of device memory.
    host_page_pool pool{65536, 65536};
    at::Tensor host = pool.region();
    // Both sides are exactly 65536 bytes, the edge the bounds test steps past.
    at::Tensor device = at::empty({65536}, at::TensorOptions().dtype(at::kByte));
};

// No two segments overlap at either end. Aligned segments take the 16-byte
// path (one of them longer than a block's stride), odd offsets and odd
// lengths the byte path (one longer than 256).
const segment_list mixed_segments = {
    0,     4096,  256,    // aligned
    8192,  16384, 10240,  // aligned, 640 words: 2 or 3 per thread
    1024,  4401,  64,     // odd host offset
    1537,  5120,  48,     // odd device offset
    2048,  6144,  37,     // length 37
    30000, 40001, 1001,   // byte path over several strides
    3000,  7000,  0,      // empty
};

// Different seeds on the two sides make every copied byte tell where it came from.
TEST_F(CopySegments, CopiesExactlyBothWaysAndTouchesNothingElse) {
    fill_random(device, 1);
    fill_random(host, 2);
    for (const bool to_host : {true, false}) {
        SCOPED_TRACE(to_host);
        const std::vector<std::uint8_t> device_before = bytes_of(device);
        const std::vector<std::uint8_t> host_before = bytes_of(host);
        copy_segments_cuda(device, host, pinned_int64(mixed_segments), to_host);
        if (to_host) {
            EXPECT_EQ(bytes_of(host), expected_after(host_before, device_before, mixed_segments, true));
            EXPECT_EQ(bytes_of(device), device_before);
        } else {
            EXPECT_EQ(bytes_of(device), expected_after(device_before, host_before, mixed_segments, false));
            EXPECT_EQ(bytes_of(host), host_before);
        }
        // A new host fill means the copy toward the device writes bytes that differ from the ones
        // just copied out, so a copy that does nothing would show.
        fill_random(host, 3);  // the way back brings other bytes
    }
}

TEST_F(CopySegments, EveryThreadOrderCopiesTheSameBytes) {
    fill_random(device, 6);
    fill_random(host, 7);
    const at::Tensor table = pinned_int64(mixed_segments);
    const at::Tensor device_start = device.clone(), host_start = host.clone();
    for (const bool to_host : {true, false}) {
        // Each run first restores both tensors from the clones, so every run starts from the same
        // bytes and only the thread order can differ.
        EXPECT_TRUE(testing::equal_under_seeds([&] {
            device.copy_(device_start);
            host.copy_(host_start);
            copy_segments_cuda(device, host, table, to_host);
            return std::pair{bytes_of(device), bytes_of(host)};
        })) << (to_host ? "to the host" : "to the device");
    }
}

TEST_F(CopySegments, OutAndBackLeavesTheDeviceAsItWas) {
    fill_random(device, 4);
    fill_random(host, 5);
    const std::vector<std::uint8_t> device_before = bytes_of(device);
    const at::Tensor table = pinned_int64(mixed_segments);
    copy_segments_cuda(device, host, table, true);
    // With the device zeroed, only bytes that come back from the host can be nonzero where the
    // segments are.
    device.zero_();
    // Only the segments' bytes come back.
    std::vector<std::uint8_t> expected(device_before.size(), 0);
    // A segment goes out from its device offset and comes back to that same offset, so the
    // expected bytes sit where they started; the rest stays zero.
    for (std::size_t r = 0; r < mixed_segments.size(); r += 3)
        std::memcpy(expected.data() + mixed_segments[r], device_before.data() + mixed_segments[r],
                    mixed_segments[r + 2]);
    copy_segments_cuda(device, host, table, false);
    EXPECT_EQ(bytes_of(device), expected);
}

TEST_F(CopySegments, LaunchesOneBlockOf256ThreadsPerSegment) {
    copy_segments_cuda(device, host, pinned_int64(mixed_segments), true);
    const auto trace = device::host::launch_trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].name, "copy_segments_kernel");
    // Seven blocks for the seven rows, so the zero-length row gets a block too.
    EXPECT_EQ(trace[0].grid, (device::extent{7, 1, 1}));
    EXPECT_EQ(trace[0].block, (device::extent{256, 1, 1}));
    EXPECT_EQ(trace[0].shared_bytes, 0u);
    EXPECT_EQ(trace[0].on, device::current_stream());
}

TEST_F(CopySegments, AnEmptyListLaunchesNothing) {
    const at::Tensor empty = pinned_int64({});
    // An empty table still has the [0, 3] shape, so it passes the shape check and reaches the
    // empty-list path.
    ASSERT_EQ(empty.sizes(), (std::vector<std::int64_t>{0, 3}));
    // An earlier error stays for its owner to read: the empty call does not query it.
    ASSERT_EQ(device::memcpy_async(nullptr, nullptr, 1, device::copy_kind::host_to_host, device::current_stream()),
              device::error::invalid_value);
    copy_segments_cuda(device, host, empty, true);
    // The pending error is still there, so the empty call did not read and clear it.
    EXPECT_EQ(device::get_last_error(), device::error::invalid_value);
    EXPECT_TRUE(device::host::launch_trace().empty());
}

TEST_F(CopySegments, AFailedLaunchRaisesNamingTheKernel) {
    // The injected error makes the launch check fail, and the message must name this kernel.
    device::host::inject_stream_error(device::current_stream(), device::error::launch_failure);
    try {
        copy_segments_cuda(device, host, pinned_int64(segment_list{0, 0, 16}), true);
        ADD_FAILURE() << "no error";
    } catch (const device::launch_error& e) {
        EXPECT_STREQ(e.what(),
                     "unspecified launch failure, detected when launching copy_segments_kernel: an earlier kernel or "
                     "copy on the device may have caused it; run with CUDA_LAUNCH_BLOCKING=1 to pin it down");
    }
    // Clearing the injection lets later tests see a healthy stream; success afterwards shows that
    // the raised error was not left pending.
    device::host::clear_stream_error(device::current_stream());
    EXPECT_EQ(device::get_last_error(), device::error::success);
}

TEST_F(CopySegments, BadArgumentsFailBeforeAnythingIsLaunched) {
    const std::string device_message = "copy_segments: device must be a contiguous CUDA byte tensor";
    const std::string host_message = "copy_segments: host must be a pinned contiguous byte tensor";
    const std::string segments_message = "copy_segments: segments must be pinned contiguous int64 [n, 3]";
    const at::Tensor table = pinned_int64(segment_list{0, 0, 16});
    // Six values viewed as [3, 2]: pinned int64 of the wrong width.
    const at::Tensor pinned_pairs = pinned_int64(segment_list{0, 0, 16, 32, 32, 16}).view({3, 2});
    // An ordinary allocation, so it is not pinned.
    const at::Tensor pageable_bytes = at::empty({4096}, at::TensorOptions().dtype(at::kByte));
    const at::Tensor pageable_table = at::empty({1, 3}, at::TensorOptions().dtype(at::kLong));
    struct row {
        const char* what;
        at::Tensor device, host, segments;
        std::string message;
    };
    // Transposing a [2, 32768] view gives a byte tensor that is not contiguous. Narrowing a [3, 6]
    // table to three columns gives the right [3, 3] shape with a row stride of 6.
    const row rows[] = {
        {"float device", device.view(at::kFloat), host, table, device_message},
        {"strided device", device.view({2, 32768}).t(), host, table, device_message},
        {"undefined device", at::Tensor(), host, table, device_message},
        {"pageable host", device, pageable_bytes, table, host_message},
        {"int8 host", device, host.view(at::kChar), table, host_message},
        {"strided host", device, host.view({2, 32768}).t(), table, host_message},
        {"pageable segments", device, host, pageable_table, segments_message},
        {"[n, 2] segments", device, host, pinned_pairs, segments_message},
        {"int32 segments", device, host, table.view(at::kInt), segments_message},
        {"1-D segments", device, host, table.view({3}), segments_message},
        {"strided segments", device, host, pinned_int64(segment_list(18, 0)).view({3, 6}).narrow(1, 0, 3),
         segments_message},
        // Two broken at once: the device is checked first, then the host,
        // then the segments.
        {"float device, pageable host", device.view(at::kFloat), pageable_bytes, table, device_message},
        {"float device, pageable segments", device.view(at::kFloat), host, pageable_table, device_message},
        {"pageable host, [n, 2] segments", device, pageable_bytes, pinned_pairs, host_message},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        try {
            copy_segments_cuda(r.device, r.host, r.segments, true);
            ADD_FAILURE() << "no error";
        } catch (const c10::Error& e) {
            EXPECT_EQ(e.msg(), r.message);
        }
    }
    // No row, whether it broke one argument or two, led to a launch.
    EXPECT_TRUE(device::host::launch_trace().empty());
}

TEST_F(CopySegments, SegmentsOutsideTheTensorsFailBeforeAnythingIsLaunched) {
    // Each one is one byte too far or negative: 65521 + 16 and 65536 + 1 both reach byte 65537 of
    // a 65536-byte tensor.
    const segment_list rows[] = {
        {65536 - 15, 0, 16},  // past the device end
        {0, 65536, 1},        // past the host end
        {-16, 0, 16},         // before the device start
        {0, 16, -1},          // negative length
    };
    for (const segment_list& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r));
        segment_list segments = {0, 0, 16};
        // The bad row comes after a valid one, so the check must cover every row, and the valid
        // row must not be launched before the bad one is found.
        segments.insert(segments.end(), r.begin(), r.end());
        EXPECT_THROW(copy_segments_cuda(device, host, pinned_int64(segments), true), c10::Error);
    }
    EXPECT_TRUE(device::host::launch_trace().empty());
}

}  // namespace
}  // namespace vantorel
