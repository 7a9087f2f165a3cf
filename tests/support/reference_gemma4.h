#pragma once
// A dense float64 Gemma 4 decoder written from the model's definition with
// plain PyTorch operators, to check Gemma4Model against: scaled embeddings,
// per-layer inputs, sliding and full layers with their own rotations, K=V
// layers (one unit-normalised tensor stored, the learned key norm applied when
// the keys are read), the last layers attending over an earlier layer's keys
// and values, and a mixture of experts as a dense loop over every expert. It
// recomputes a sequence from its whole history and never reads a pool.
#include "model/model_config.h"
#include "reference_model.h"

#include <ATen/core/Dict.h>
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantorel::testing {

struct gemma4_reference {
    gemma4_config config;
    c10::ScalarType dtype;  // of the weights: the embedding scales are rounded to it
    c10::Dict<std::string, at::Tensor> weights;  // float64 copies, full names
};

gemma4_reference make_gemma4_reference(const gemma4_config& config,
                                       const c10::Dict<std::string, at::Tensor>& weights);

// One sequence, every row: logits (soft-capped), the keys and values each
// KV-keeping layer stores (K=V: the one stored tensor as both), every layer's
// attention probabilities.
reference_pass run_reference(const gemma4_reference& model, std::span<const std::int64_t> tokens);

// The page mass that one step of a pass leaves (reference_page_mass), the
// sliding layers attending within their window.
at::Tensor reference_page_mass(const gemma4_reference& model, const reference_pass& pass,
                               const std::vector<std::int64_t>& relevance, std::int64_t first_row, std::int64_t rows,
                               double decay, std::int64_t page_size, std::int64_t view_pages);

}  // namespace vantorel::testing
