#pragma once
// Between gumbel_race.cpp and gumbel_race.cu: queues gumbel_race_kernel of the
// given instance on the current stream.
#include "kernels/kernel_launch.h"

#include <cstdint>

namespace vantorel {

inline constexpr unsigned gumbel_race_threads = 256;
// Ids are raced in groups of four (one Philox call each), 4096 groups a block.
inline constexpr std::int64_t gumbel_race_groups_per_block = 4096;
inline constexpr std::int64_t gumbel_race_ids_per_block = 4 * gumbel_race_groups_per_block;
// The rows of one launch: the grid's y extent.
inline constexpr std::int64_t gumbel_race_rows_per_launch = 65535;

// Races the grid's y extent of rows from scores, temperatures, draws and out
// on; draws is the [2, draw_stride] table's first row there, its second row
// draw_stride entries further. out: one race value per row, zeroed; the
// kernel raises each to its maximum.
void launch_gumbel_race_kernel(element_type type, const launch_shape& shape, const void* scores,
                               const float* temperatures, const std::int64_t* draws, std::int64_t draw_stride,
                               std::int64_t vocab, std::uint64_t* out);

}  // namespace vantorel
