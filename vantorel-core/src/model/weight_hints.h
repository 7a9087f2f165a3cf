#pragma once
// What a weight dictionary holds in place of a weight the model reads, for
// the common mistakes: another family's weights, the model's names under
// another prefix (a text-only Gemma 4 checkpoint's "model." where
// "model.language_model." is read), and a tied checkpoint that kept its one
// tensor as the head's.
#include "model/weights.h"

#include <string>
#include <string_view>

namespace vantorel {

// "; the weights ..." to follow "missing weight <name>", or "" when the
// weights make none of those mistakes.
std::string missing_weight_hint(const weight_map& weights, const std::string& name, const weight_naming& naming);

}  // namespace vantorel
