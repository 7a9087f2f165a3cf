#include "device/kernel.cuh"

#include "device/launch.cuh"
#include "kernels/page_tables_launch.h"

namespace vantorel {
namespace {

// Block b = l * n_tables + s writes output row (l, s): row l of table s,
// padded with 0 (or cut) to `capacity`. Entries are copied bit for bit.
__global__ void gather_page_tables_kernel(const std::int64_t* tables, const std::int32_t* widths,
                                          std::int32_t* out, std::int32_t n_tables, std::int32_t capacity) {
    const unsigned b = blockIdx.x;
    const unsigned l = b / static_cast<unsigned>(n_tables);
    const unsigned s = b % static_cast<unsigned>(n_tables);
    const std::int32_t w = widths[s];
    const auto* src = reinterpret_cast<const std::int32_t*>(tables[s]) + static_cast<std::int64_t>(l) * w;
    std::int32_t* dst = out + static_cast<std::int64_t>(b) * capacity;
    for (std::int32_t c = threadIdx.x; c < capacity; c += blockDim.x) dst[c] = c < w ? src[c] : 0;
}

}  // namespace

void launch_gather_page_tables_kernel(const launch_shape& shape, const std::int64_t* tables,
                                      const std::int32_t* widths, std::int32_t* out, std::int32_t n_tables,
                                      std::int32_t capacity) {
    device::launch(gather_page_tables_kernel,
                   {.name = "gather_page_tables_kernel", .grid = shape.grid, .block = shape.block,
                    .shared_bytes = shape.shared_bytes, .on = device::current_stream()},
                   tables, widths, out, n_tables, capacity);
}

}  // namespace vantorel
