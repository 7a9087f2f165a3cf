/*
 * Looks up required weights, collects the ones a model left unread, recognises saved rotary
 * buffers and formats name lists for messages. need_weight throws with a hint from
 * missing_weight_hint when a name is absent. unused_weights returns a sorted list of names that
 * were neither used nor excused by the callback, in a form that weight_list can shorten for a
 * message.
 */
#include "model/weights.h"

#include "format.h"
#include "model/weight_hints.h"

#include <algorithm>
#include <stdexcept>

namespace vantorel {

at::Tensor need_weight(const weight_map& weights, std::string_view model, const weight_naming& naming,
                       const std::string& name) {
    const auto found = weights.find(name);
    if (found == weights.end())
        throw std::invalid_argument(format("{}: missing weight {}{}", model, naming.quoted(name),
                                           missing_weight_hint(weights, name, naming)));
    return found->value();
}

std::vector<std::string> unused_weights(const weight_map& weights, const std::set<std::string>& used,
                                        bool (*skipped)(std::string_view name)) {
    std::vector<std::string> unused;
    for (const auto& entry : weights) {
        const std::string& name = entry.key();
        // A null skipped excuses nothing, so then only the used names are left out.
        if (used.contains(name) || (skipped != nullptr && skipped(name))) continue;
        unused.push_back(name);
    }
    // Sorting makes the list, and the first three that weight_list shows, independent of the
    // dictionary's iteration order.
    std::ranges::sort(unused);
    return unused;
}

bool is_rotary_buffer(std::string_view name) {
    if (name == "model.rotary_emb.inv_freq") return true;
    constexpr std::string_view layers = "model.layers.", buffer = ".self_attn.rotary_emb.inv_freq";
    // The strict size test requires at least one character between prefix and suffix, so an empty
    // index is refused before the digit check.
    if (name.size() <= layers.size() + buffer.size() || !name.starts_with(layers) || !name.ends_with(buffer))
        return false;
    const std::string_view index = name.substr(layers.size(), name.size() - layers.size() - buffer.size());
    return std::ranges::all_of(index, [](char c) { return c >= '0' && c <= '9'; });
}

std::string weight_list(std::span<const std::string> names, std::string (*quoted)(const std::string&)) {
    // Enough to recognise the mistake; a whole checkpoint of them would
    // bury it.
    constexpr std::size_t shown = 3;
    std::vector<std::string> first;
    for (std::size_t i = 0; i < std::min(shown, names.size()); ++i) first.push_back(quoted(names[i]));
    // With one name the word is singular; with five names the first three show, followed by " and
    // 2 more".
    std::string list = vantorel::format("{} {}", names.size() == 1 ? "weight" : "weights", fmt::join(first, ", "));
    if (names.size() > shown) list += vantorel::format(" and {} more", names.size() - shown);
    return list;
}

}  // namespace vantorel
