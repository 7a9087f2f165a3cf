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

// out: one race value per row, zeroed; the kernel raises each to its maximum.
void launch_gumbel_race_kernel(element_type type, const launch_shape& shape, const void* scores,
                               const float* temperatures, const std::int64_t* draws, std::int64_t rows,
                               std::int64_t vocab, std::uint64_t* out);

}  // namespace vantorel
