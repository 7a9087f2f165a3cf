#include "kernels/page_tables.h"

#include "device/tensor.h"
#include "kernels/page_tables_launch.h"
#include "pinned.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <bit>

namespace vantorel {

at::Tensor gather_page_tables_cuda(std::span<const at::Tensor> tables, std::int64_t n_layers,
                                   std::int64_t capacity) {
    TORCH_CHECK(!tables.empty(), "gather_page_tables: no tables");
    const c10::Device device = tables.front().device();
    const auto n = static_cast<std::int64_t>(tables.size());
    // Pinned, so that the uploads below are asynchronous.
    at::Tensor addresses = pinned({n}, at::kLong);
    at::Tensor widths = pinned({n}, at::kInt);
    auto* address = addresses.data_ptr<std::int64_t>();
    auto* width = widths.data_ptr<std::int32_t>();
    for (std::int64_t s = 0; s < n; ++s) {
        const at::Tensor& table = tables[s];
        // The kernel dereferences the addresses, so a host table must not pass.
        TORCH_CHECK(device::is_device_tensor(table) && table.device() == device &&
                        table.scalar_type() == at::kInt && table.dim() == 2 && table.size(0) == n_layers &&
                        table.is_contiguous(),
                    "gather_page_tables: each table must be a contiguous int32 [n_layers, capacity] tensor on "
                    "one device");
        address[s] = std::bit_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(table.const_data_ptr()));
        width[s] = static_cast<std::int32_t>(table.size(1));
    }

    at::Tensor out = at::empty({n_layers, n, capacity}, at::TensorOptions().dtype(at::kInt).device(device));
    if (n_layers == 0 || capacity == 0) return out;

    const at::Tensor device_addresses = device::copy_to_device(addresses, device);
    const at::Tensor device_widths = device::copy_to_device(widths, device);
    launch_gather_page_tables_kernel(
        {.grid = {static_cast<unsigned>(n_layers * n)}, .block = {gather_page_tables_threads}},
        device_addresses.const_data_ptr<std::int64_t>(), device_widths.const_data_ptr<std::int32_t>(),
        out.data_ptr<std::int32_t>(), static_cast<std::int32_t>(n), static_cast<std::int32_t>(capacity));
    return out;
}

}  // namespace vantorel
