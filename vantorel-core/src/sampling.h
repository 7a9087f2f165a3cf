#pragma once
// Choosing the next token of each sampling row of a step: top-k and top-p
// filtering over the sorted probabilities when some row asks for it, then the
// Gumbel race.
#include "sampling_params.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <span>

namespace vantorel {

// The race's temperature: the request's in single precision when above 0,
// else 0 (the highest logit wins).
float race_temperature(const sampling_params& p);
// How many of the sorted tokens top-k keeps: all `vocab` when top_k is 0 or
// not below the vocabulary (2^63 and more too, which int64 cannot hold).
std::int64_t top_k_limit(const sampling_params& p, std::int64_t vocab);
// The exclusive cumulative probability up to which top-p keeps tokens; 2.0,
// which no sum reaches, unless 0 < top_p < 1.
float top_p_limit(const sampling_params& p);
// The row samples with a temperature and asks for top-k or top-p.
bool filters(const sampling_params& p);

// One token id per row of `logits` [n, vocab] (on the device, the model's
// dtype), row j drawn with params[j] and the Philox key and counter
// draws[j], draws[n + j]. Queued on the current stream; int64 [n] on the
// logits' device. Ties between equal scores go to the lower token id.
at::Tensor sample_tokens(const at::Tensor& logits, std::span<const sampling_params> params,
                         std::span<const std::int64_t> draws);

}  // namespace vantorel
