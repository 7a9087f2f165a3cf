#pragma once
// Token sampling by a Gumbel race: a row with a positive temperature draws
// from softmax(scores / temperature), any other row takes its largest score
// (the smaller id on a tie). The noise is Philox4x32-10 keyed per row, so a
// row's result depends only on its scores, temperature and draw words.
#include <ATen/core/Tensor.h>

namespace vantorel {

// scores [rows, vocab] (float64, float32, float16 or bfloat16; read as
// float32), temperatures float32 [rows], draws int64 [2, rows] (row r's
// Philox key, then the high half of its counter): int64 [rows] token ids.
at::Tensor gumbel_race_cuda(const at::Tensor& scores, const at::Tensor& temperatures, const at::Tensor& draws);

// The race alone, for a caller that takes the ids out itself: raises
// values[r] (int64 [rows] on the scores' device, zeros before the race) to
// row r's winning race value, from which race_winner takes the id.
void gumbel_race_values_cuda(const at::Tensor& scores, const at::Tensor& temperatures, const at::Tensor& draws,
                             const at::Tensor& values);

// The token id of a winning race value: its low 32 bits hold 0xFFFFFFFF - id.
constexpr std::int64_t race_winner(std::uint64_t value) {
    return static_cast<std::int64_t>(0xFFFFFFFFu - (value & 0xFFFFFFFFu));
}

}  // namespace vantorel
