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

}  // namespace vantorel
