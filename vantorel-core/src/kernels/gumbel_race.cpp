#include "kernels/gumbel_race.h"

#include "device/device.h"
#include "device/tensor.h"
#include "kernels/element_dispatch.h"
#include "kernels/gumbel_race_launch.h"

#include <ATen/ops/bitwise_and.h>
#include <ATen/ops/bitwise_xor.h>
#include <ATen/ops/zeros.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstddef>

namespace vantorel {
namespace {

void check_race_inputs(const at::Tensor& scores, const at::Tensor& temperatures, const at::Tensor& draws) {
    TORCH_CHECK(device::is_device_tensor(scores) && scores.dim() == 2 && scores.is_contiguous(),
                "gumbel_race: scores must be contiguous CUDA [rows, vocab]");
    const std::int64_t rows = scores.size(0);
    const std::int64_t vocab = scores.size(1);
    // The race packs 0xFFFFFFFF - id into 32 bits, and 0 must stay below every candidate.
    TORCH_CHECK(vocab <= 0xFFFFFFFE, "gumbel_race: vocab must fit 32 bits");
    TORCH_CHECK(temperatures.device() == scores.device() && temperatures.scalar_type() == at::kFloat &&
                    temperatures.dim() == 1 && temperatures.size(0) == rows && temperatures.is_contiguous(),
                "gumbel_race: temperatures must be fp32 [rows]");
    TORCH_CHECK(draws.device() == scores.device() && draws.scalar_type() == at::kLong && draws.dim() == 2 &&
                    draws.size(0) == 2 && draws.size(1) == rows && draws.is_contiguous(),
                "gumbel_race: draws must be int64 [2, rows]");
}

// The race over checked inputs into zeroed values.
void race(const at::Tensor& scores, const at::Tensor& temperatures, const at::Tensor& draws, const at::Tensor& values) {
    const std::int64_t rows = scores.size(0);
    const std::int64_t vocab = scores.size(1);
    if (rows == 0) return;
    const element_type type = floating_element_type(scores.scalar_type(), "gumbel_race_cuda");
    // A row without ids has no token to give; an empty grid would only leave a
    // launch error behind.
    TORCH_CHECK(vocab > 0, "gumbel_race: vocab must not be empty");

    const auto blocks = static_cast<unsigned>((vocab + gumbel_race_ids_per_block - 1) / gumbel_race_ids_per_block);
    // Rows are the grid's y extent, which stops at 65535: more rows take one
    // launch per chunk. A row's result depends on nothing but the row.
    const auto* row_scores = static_cast<const std::byte*>(scores.const_data_ptr());
    const std::int64_t row_bytes = vocab * static_cast<std::int64_t>(scores.element_size());
    for (std::int64_t first = 0; first < rows; first += gumbel_race_rows_per_launch) {
        const std::int64_t n = std::min(rows - first, gumbel_race_rows_per_launch);
        launch_gumbel_race_kernel(type,
                                  {.grid = {blocks, static_cast<unsigned>(n), 1}, .block = {gumbel_race_threads}},
                                  row_scores + first * row_bytes, temperatures.const_data_ptr<float>() + first,
                                  draws.const_data_ptr<std::int64_t>() + first, rows, vocab,
                                  reinterpret_cast<std::uint64_t*>(values.data_ptr<std::int64_t>()) + first);
    }
}

}  // namespace

at::Tensor gumbel_race_cuda(const at::Tensor& scores, const at::Tensor& temperatures, const at::Tensor& draws) {
    check_race_inputs(scores, temperatures, draws);
    at::Tensor out = at::zeros({scores.size(0)}, draws.options());
    race(scores, temperatures, draws, out);
    if (out.numel() == 0) return out;
    // race_winner on the device: below 2^32, subtracting from 0xFFFFFFFF is
    // flipping the low 32 bits. In place: out is this call's own tensor.
    return out.bitwise_and_(0xFFFFFFFF).bitwise_xor_(0xFFFFFFFF);
}

void gumbel_race_values_cuda(const at::Tensor& scores, const at::Tensor& temperatures, const at::Tensor& draws,
                             const at::Tensor& values) {
    check_race_inputs(scores, temperatures, draws);
    TORCH_CHECK(values.device() == scores.device() && values.scalar_type() == at::kLong && values.dim() == 1 &&
                    values.size(0) == scores.size(0) && values.is_contiguous(),
                "gumbel_race: values must be int64 [rows]");
    race(scores, temperatures, draws, values);
}

}  // namespace vantorel
