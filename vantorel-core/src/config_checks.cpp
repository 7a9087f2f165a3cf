/*
 * Validators that throw std::invalid_argument with a message of `where`, then the field name, then
 * the rule and the value. The rope checks prefix each field with `path` and hand the nested Llama
 * 3 scaling its own longer path.
 */
#include "config_checks.h"

#include "format.h"

#include <cmath>
#include <stdexcept>

namespace vantorel {

void require_at_least(std::string_view where, std::string_view field, std::int64_t value, std::int64_t least) {
    if (value < least)
        throw std::invalid_argument(format("{}{} must be at least {}, not {}", where, field, least, value));
}

void require_finite_positive(std::string_view where, std::string_view field, double value) {
    // The test is negated as a whole so that NaN fails too; isfinite also turns away infinities.
    if (!(std::isfinite(value) && value > 0))
        throw std::invalid_argument(format("{}{} must be finite and positive, not {}", where, field, value));
}

void require_finite_not_negative(std::string_view where, std::string_view field, double value) {
    if (!(std::isfinite(value) && value >= 0))
        throw std::invalid_argument(format("{}{} must be finite and not negative, not {}", where, field, value));
}

void require_multiple(std::string_view where, std::string_view field, std::int64_t value, std::string_view of_field,
                      std::int64_t of) {
    // A divisor below 1 is rejected before the modulo, so the modulo never divides by zero; for
    // example, 12 of 5 leaves 2 and throws.
    if (of < 1 || value % of != 0)
        throw std::invalid_argument(format("{}{} {} is not a multiple of {} {}", where, field, value, of_field, of));
}

void require_indices(std::string_view where, std::string_view field, std::span<const std::int64_t> indices,
                     std::int64_t count) {
    // An empty list passes; repeated indices are not rejected.
    for (const std::int64_t i : indices)
        if (i < 0 || i >= count)
            throw std::invalid_argument(format("{}{} names layer {}; there are {}", where, field, i, count));
}

void check_rope_parameters(const rope_parameters& rope, std::string_view where, std::string_view path) {
    // With path "rope.", the field is named "rope.theta".
    require_finite_positive(where, format("{}theta", path), rope.theta);
    // A factor of exactly 1 passes; 0 or anything above 1 throws.
    if (!(rope.partial_rotary_factor > 0 && rope.partial_rotary_factor <= 1))  // NaN fails too
        throw std::invalid_argument(format("{}{}partial_rotary_factor must lie in (0, 1], not {}", where, path,
                                           rope.partial_rotary_factor));
    if (rope.llama3_scaling)
        check_llama3_rope_scaling(*rope.llama3_scaling, where, format("{}llama3_scaling.", path));
}

void check_llama3_rope_scaling(const llama3_rope_scaling& scaling, std::string_view where, std::string_view path) {
    // Each scaling field is named after the path the caller built, such as
    // "rope.llama3_scaling.factor".
    require_finite_positive(where, format("{}factor", path), scaling.factor);
    require_finite_positive(where, format("{}low_freq_factor", path), scaling.low_freq_factor);
    require_finite_positive(where, format("{}high_freq_factor", path), scaling.high_freq_factor);
    require_finite_positive(where, format("{}original_max_position_embeddings", path),
                            scaling.original_max_position_embeddings);
}

}  // namespace vantorel
