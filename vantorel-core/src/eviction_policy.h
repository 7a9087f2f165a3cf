#pragma once
#include <cstdint>
#include <optional>

namespace vantorel {

struct eviction_policy {
    std::uint64_t n_sink = 64;       // leading pages never evicted
    std::uint64_t n_working = 512;   // trailing pages never evicted, at least 1
    std::uint64_t cycle_tokens = 512;  // at least 1
    std::optional<std::uint64_t> max_pages;  // page budget at each cycle end
    double evict_tau = 0.0;
    double attention_mass_decay = 0.001953125;  // 1/512 per token, in (0, 1]

    // Pages are evicted only when evict_tau is above 0 (a NaN is not) or
    // max_pages is set.
    bool evicts() const noexcept { return evict_tau > 0 || max_pages.has_value(); }
};

}  // namespace vantorel
