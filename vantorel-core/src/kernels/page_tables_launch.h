#pragma once
// Between page_tables.cpp and page_tables.cu: queues gather_page_tables_kernel
// on the current stream.
#include "kernels/kernel_launch.h"

#include <cstdint>

namespace vantorel {

inline constexpr unsigned gather_page_tables_threads = 128;

// tables: n_tables device addresses of int32 tables; widths: their widths.
void launch_gather_page_tables_kernel(const launch_shape& shape, const std::int64_t* tables,
                                      const std::int32_t* widths, std::int32_t* out, std::int32_t n_tables,
                                      std::int32_t capacity);

}  // namespace vantorel
