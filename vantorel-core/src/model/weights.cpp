#include "model/weights.h"

#include "format.h"

#include <algorithm>
#include <stdexcept>

namespace vantorel {

at::Tensor need_weight(const weight_map& weights, const char* model, const std::string& name) {
    const auto found = weights.find(name);
    if (found == weights.end()) throw std::invalid_argument(format("{}: missing weight '{}'", model, name));
    return found->value();
}

std::vector<std::string> unused_weights(const weight_map& weights, const std::set<std::string>& used,
                                        std::span<const std::string_view> skipped) {
    std::vector<std::string> unused;
    for (const auto& entry : weights) {
        const std::string& name = entry.key();
        if (used.contains(name)) continue;
        if (std::ranges::any_of(skipped, [&](std::string_view p) { return name.starts_with(p); })) continue;
        unused.push_back(name);
    }
    std::ranges::sort(unused);
    return unused;
}

std::string weight_list(std::span<const std::string> names, std::string (*quoted)(const std::string&)) {
    // Enough to recognise the mistake; a whole checkpoint of them would
    // bury it.
    constexpr std::size_t shown = 3;
    std::vector<std::string> first;
    for (std::size_t i = 0; i < std::min(shown, names.size()); ++i) first.push_back(quoted(names[i]));
    std::string list = vantorel::format("{} {}", names.size() == 1 ? "weight" : "weights", fmt::join(first, ", "));
    if (names.size() > shown) list += vantorel::format(" and {} more", names.size() - shown);
    return list;
}

}  // namespace vantorel
