#pragma once
// One step table for a group of sequences, gathered on the device from the
// sequences' own page tables.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <span>

namespace vantorel {

// tables: per sequence a contiguous int32 [n_layers, width] tensor, all on one
// device. Result: int32 [n_layers, tables.size(), capacity] with element
// (l, s, c) = tables[s][l][c] for c < width, else 0 (wider rows are cut).
// Queued on the current stream; only the addresses and widths travel.
at::Tensor gather_page_tables_cuda(std::span<const at::Tensor> tables, std::int64_t n_layers,
                                   std::int64_t capacity);

// The same gathering over what the kernel reads of the tables, already on
// the device: `addresses` int64 [n] (each table's first element) and
// `widths` int32 [n], filled after check_page_table passed for each table.
at::Tensor gather_page_tables_cuda(const at::Tensor& addresses, const at::Tensor& widths, std::int64_t n_layers,
                                   std::int64_t capacity);
// The same into `out`, a contiguous int32 [n_layers, n, capacity] tensor on
// their device.
void gather_page_tables_cuda(const at::Tensor& addresses, const at::Tensor& widths, std::int64_t n_layers,
                             std::int64_t capacity, const at::Tensor& out);

// Throws the gathering's error unless `table` is a contiguous int32
// [n_layers, width] tensor on `device`.
void check_page_table(const at::Tensor& table, const c10::Device& device, std::int64_t n_layers);

}  // namespace vantorel
