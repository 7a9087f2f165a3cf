#pragma once
// The rotary position embedding's parameters, as the model configurations
// carry them. Plain values without torch, so any header may include them.
#include <optional>

namespace vantorel {

// Llama 3's frequency-band scaling.
struct llama3_rope_scaling {
    double factor;                            // divisor of the low frequencies
    double low_freq_factor;                   // L / this bounds the long wavelengths
    double high_freq_factor;                  // L / this bounds the short wavelengths
    double original_max_position_embeddings;  // L: context of the unscaled model

    friend bool operator==(const llama3_rope_scaling&, const llama3_rope_scaling&) = default;
};

struct rope_parameters {
    double theta;  // base of the frequencies; left unset by the default constructor
    double partial_rotary_factor = 1.0;  // share of each head's pairs that rotate
    std::optional<llama3_rope_scaling> llama3_scaling = std::nullopt;

    friend bool operator==(const rope_parameters&, const rope_parameters&) = default;
};

}  // namespace vantorel
