#pragma once
// A dtype as torch writes it ("torch.float32", "torch.int8"), for every
// message that names one: users pass torch.dtype objects, and c10's own names
// ("Float", "Char") are not theirs.
#include <c10/core/ScalarType.h>

#include <string>

namespace vantorel {

std::string dtype_name(c10::ScalarType type);

}  // namespace vantorel
