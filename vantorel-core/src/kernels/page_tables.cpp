/*
 * Builds one int32 [n_layers, tables, capacity] page table on the device out of per-sequence
 * tables. The span overload checks each table and records its data address and width in pinned
 * host tensors. It copies both to the device and passes them to the address overload, which
 * allocates the output and calls the in-place overload. That last overload checks every shape and
 * queues one block per (layer, table) pair. Only the addresses and widths are copied; the kernel
 * reads each table's rows through its address.
 */
#include "kernels/page_tables.h"

#include "device/tensor.h"
#include "kernels/page_tables_launch.h"
#include "pinned.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <bit>

namespace vantorel {

// Only the layer count is fixed here. The width (size(1)) may differ from table to table, which is
// why widths are carried separately.
void check_page_table(const at::Tensor& table, const c10::Device& device, std::int64_t n_layers) {
    // The kernel dereferences the addresses, so a host table must not pass.
    TORCH_CHECK(device::is_device_tensor(table) && table.device() == device && table.scalar_type() == at::kInt &&
                    table.dim() == 2 && table.size(0) == n_layers && table.is_contiguous(),
                "gather_page_tables: each table must be a contiguous int32 [n_layers, capacity] tensor on one device");
}

at::Tensor gather_page_tables_cuda(std::span<const at::Tensor> tables, std::int64_t n_layers,
                                   std::int64_t capacity) {
    TORCH_CHECK(!tables.empty(), "gather_page_tables: no tables");
    // The first table's device becomes the one every table in the loop must match.
    const c10::Device device = tables.front().device();
    const auto n = static_cast<std::int64_t>(tables.size());
    // Pinned, so that the uploads below are asynchronous.
    at::Tensor addresses = pinned({n}, at::kLong);
    at::Tensor widths = pinned({n}, at::kInt);
    auto* address = addresses.data_ptr<std::int64_t>();
    auto* width = widths.data_ptr<std::int32_t>();
    for (std::int64_t s = 0; s < n; ++s) {
        const at::Tensor& table = tables[s];
        check_page_table(table, device, n_layers);
        // The address is stored bit for bit as int64 so that it can travel in an int64 tensor.
        address[s] = std::bit_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(table.const_data_ptr()));
        width[s] = static_cast<std::int32_t>(table.size(1));
    }
    // With no layers or no capacity, every table is still checked, but the result has no elements,
    // so nothing is uploaded or launched.
    if (n_layers == 0 || capacity == 0)
        return at::empty({n_layers, n, capacity}, at::TensorOptions().dtype(at::kInt).device(device));
    return gather_page_tables_cuda(device::copy_to_device(addresses, device), device::copy_to_device(widths, device),
                                   n_layers, capacity);
}

at::Tensor gather_page_tables_cuda(const at::Tensor& addresses, const at::Tensor& widths, std::int64_t n_layers,
                                   std::int64_t capacity) {
    // addresses.numel() is the table count, which becomes the middle dimension.
    at::Tensor out = at::empty({n_layers, addresses.numel(), capacity},
                               at::TensorOptions().dtype(at::kInt).device(addresses.device()));
    gather_page_tables_cuda(addresses, widths, n_layers, capacity, out);
    return out;
}

void gather_page_tables_cuda(const at::Tensor& addresses, const at::Tensor& widths, std::int64_t n_layers,
                             std::int64_t capacity, const at::Tensor& out) {
    const std::int64_t n = addresses.numel();
    TORCH_CHECK(device::is_device_tensor(addresses) && addresses.scalar_type() == at::kLong && addresses.dim() == 1 &&
                    addresses.is_contiguous() && widths.device() == addresses.device() &&
                    widths.scalar_type() == at::kInt && widths.dim() == 1 && widths.numel() == n &&
                    widths.is_contiguous(),
                "gather_page_tables: the addresses and widths must be contiguous int64 and int32 [tables] on one "
                "device");
    // The span overload already rejects an empty list, but a direct caller of this overload could
    // pass one.
    TORCH_CHECK(n > 0, "gather_page_tables: no tables");
    TORCH_CHECK(out.device() == addresses.device() && out.scalar_type() == at::kInt && out.dim() == 3 &&
                    out.size(0) == n_layers && out.size(1) == n && out.size(2) == capacity && out.is_contiguous(),
                "gather_page_tables: out must be a contiguous int32 [n_layers, tables, capacity] tensor on their "
                "device");
    // An output with no elements has nothing to fill; with zero layers the grid would also be
    // empty.
    if (n_layers == 0 || capacity == 0) return;
    // Each (layer, table) pair gets one block. For example, 32 layers and 4 tables give 128 blocks
    // of 128 threads. n and capacity are narrowed to int32 for the kernel.
    launch_gather_page_tables_kernel(
        {.grid = {static_cast<unsigned>(n_layers * n)}, .block = {gather_page_tables_threads}},
        addresses.const_data_ptr<std::int64_t>(), widths.const_data_ptr<std::int32_t>(), out.data_ptr<std::int32_t>(),
        static_cast<std::int32_t>(n), static_cast<std::int32_t>(capacity));
}

}  // namespace vantorel
