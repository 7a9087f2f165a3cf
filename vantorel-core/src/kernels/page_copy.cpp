/*
 * Validates a batch of byte-range copies between a device byte tensor and a pinned host byte
 * tensor, then queues a single kernel that performs all of them. The tensor kinds and the table's
 * [n, 3] shape are checked first. Then every row's offsets and length are checked on the host
 * against both tensors. Only after all rows pass is the kernel launched, with the segment count
 * narrowed to unsigned.
 */
#include "kernels/page_copy.h"

#include "device/tensor.h"
#include "kernels/page_copy_launch.h"

#include <c10/util/Exception.h>

#include <limits>

namespace vantorel {

void copy_segments_cuda(const at::Tensor& device, const at::Tensor& host, const at::Tensor& segments,
                        bool to_host) {
    TORCH_CHECK(device.defined() && device::is_device_tensor(device) && device.scalar_type() == at::kByte &&
                    device.is_contiguous(),
                "copy_segments: device must be a contiguous CUDA byte tensor");
    TORCH_CHECK(host.defined() && device::is_pinned(host) && host.scalar_type() == at::kByte &&
                    host.is_contiguous(),
                "copy_segments: host must be a pinned contiguous byte tensor");
    TORCH_CHECK(segments.defined() && device::is_pinned(segments) && segments.scalar_type() == at::kLong &&
                    segments.dim() == 2 && segments.size(1) == 3 && segments.is_contiguous(),
                "copy_segments: segments must be pinned contiguous int64 [n, 3]");
    const std::int64_t n = segments.size(0);
    // An empty table returns here, so no kernel with zero blocks (one block per segment) is ever
    // queued.
    if (n == 0) return;

    // The table is host memory: checking it here costs a pass over n rows and
    // keeps a bad offset from writing outside either tensor on the GPU.
    TORCH_CHECK(n <= std::numeric_limits<std::int32_t>::max(), "copy_segments: too many segments (", n, ")");
    const std::int64_t* rows = segments.const_data_ptr<std::int64_t>();
    const std::int64_t device_bytes = device.numel();
    const std::int64_t host_bytes = host.numel();
    for (std::int64_t r = 0; r < n; ++r) {
        // The table is contiguous [n, 3], so row r's device offset, host offset and length sit at
        // 3r, 3r+1 and 3r+2.
        const std::int64_t d = rows[3 * r], h = rows[3 * r + 1], length = rows[3 * r + 2];
        // Each range is tested by subtraction after its offset is bounded, so no sum that could
        // overflow is formed. For example, with 100 device bytes, d = 90 and length = 20 fails
        // because 20 > 100 - 90. A zero-length segment at d = 100 passes.
        TORCH_CHECK(d >= 0 && h >= 0 && length >= 0 && d <= device_bytes && length <= device_bytes - d &&
                        h <= host_bytes && length <= host_bytes - h,
                    "copy_segments: segment ", r, " {", d, ", ", h, ", ", length, "} lies outside a tensor of ",
                    device_bytes, " device bytes and ", host_bytes, " host bytes");
    }

    // After the int32 limit check, n fits in unsigned. The host pointer to the table is passed as
    // is, for the GPU to read through its mapping.
    launch_copy_segments_kernel(static_cast<std::byte*>(device.data_ptr()), static_cast<std::byte*>(host.data_ptr()),
                                rows, static_cast<unsigned>(n), to_host);
}

}  // namespace vantorel
