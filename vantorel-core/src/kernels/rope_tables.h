#pragma once
// Per-pair rotation rates of a rotary embedding, as process-wide cached device
// tables of head_dim / 2 elements (pair i is channels i and i + head_dim / 2;
// a pair that does not rotate has 0).
//
// The turns table serves the attention kernels: the phase of pair i at
// position p is the low 64 bits of p * turns[i], an unsigned binary fraction
// of a full turn, exact for every position. The quadrants table serves the
// query rotation: quarter turns per position in double precision.
//
// Any thread may call these; a table is built once per (parameters, head_dim,
// device index) and the returned reference stays valid until the process ends.
#include "kernels/rope_parameters.h"

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstdint>

namespace vantorel {

// int64 [head_dim / 2]: the unsigned 64-bit integer nearest to f_i / 2pi * 2^64,
// its bits stored as int64.
const at::Tensor& rope_turns_per_position(const rope_parameters& rope, std::int64_t head_dim,
                                          c10::Device device);

// float64 [head_dim / 2]: f_i * 2 / pi.
const at::Tensor& rope_quadrants_per_position(const rope_parameters& rope, std::int64_t head_dim,
                                              c10::Device device);

}  // namespace vantorel
