#pragma once
// Checks of configuration values, each throwing std::invalid_argument with a
// message that names the field, what it must be and what it is:
//   "<where><field> must be at least 1, not 0"
// `where` starts the message ("LlamaModel: ", "RopeParameters: ").
#include "kernels/rope_parameters.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

void require_at_least(std::string_view where, std::string_view field, std::int64_t value, std::int64_t least);
void require_finite_positive(std::string_view where, std::string_view field, double value);
void require_finite_not_negative(std::string_view where, std::string_view field, double value);
// "<where><field> <value> is not a multiple of <of_field> <of>".
void require_multiple(std::string_view where, std::string_view field, std::int64_t value, std::string_view of_field,
                      std::int64_t of);
// Every index lies in [0, count): "<where><field> names layer 5; there are 2".
void require_indices(std::string_view where, std::string_view field, std::span<const std::int64_t> indices,
                     std::int64_t count);

// Parameters that give a rotation: theta finite and positive,
// partial_rotary_factor in (0, 1], the Llama 3 scaling's values finite and
// positive. Fields are named after `path` ("rope.theta").
void check_rope_parameters(const rope_parameters& rope, std::string_view where, std::string_view path = "");
void check_llama3_rope_scaling(const llama3_rope_scaling& scaling, std::string_view where,
                               std::string_view path = "");

}  // namespace vantorel
