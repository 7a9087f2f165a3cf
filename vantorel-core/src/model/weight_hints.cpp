#include "model/weight_hints.h"

#include "format.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace vantorel {
namespace {

// Names that only one family's layers have, in the order they are tried:
// Gemma 4's first, as it has Qwen3's per-head norms too. A layer with none
// of them is Llama's.
struct family_mark {
    std::string_view family;
    std::string_view suffix;  // after "layers.<i>."
};
constexpr family_mark marks[] = {
    {"Gemma 4", "layer_scalar"},
    {"Gemma 4", "pre_feedforward_layernorm.weight"},
    {"Qwen2", "self_attn.q_proj.bias"},
    {"Qwen3", "self_attn.q_norm.weight"},
};

// The part of a layer weight's name after "layers.<i>.".
std::optional<std::string_view> layer_suffix(std::string_view name) {
    constexpr std::string_view layers = "layers.";
    for (std::size_t at = name.find(layers); at != std::string_view::npos; at = name.find(layers, at + 1)) {
        if (at > 0 && name[at - 1] != '.') continue;
        const std::size_t first = at + layers.size();
        std::size_t end = first;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        if (end > first && end < name.size() && name[end] == '.') return name.substr(end + 1);
    }
    return std::nullopt;
}

struct family_guess {
    std::string_view family;
    std::optional<std::string> shown_by;  // the first name of the mark that tells it
};

// The family whose layers the weights hold; nothing without layers.
std::optional<family_guess> family_of(const weight_map& weights) {
    std::optional<std::string> first[std::size(marks)];
    bool layers = false;
    for (const auto& entry : weights) {
        const std::string& name = entry.key();
        const std::optional<std::string_view> suffix = layer_suffix(name);
        if (!suffix) continue;
        layers = layers || *suffix == "self_attn.q_proj.weight";
        for (std::size_t i = 0; i < std::size(marks); ++i)
            if (*suffix == marks[i].suffix && (!first[i] || name < *first[i])) first[i] = name;
    }
    for (std::size_t i = 0; i < std::size(marks); ++i)
        if (first[i]) return family_guess{marks[i].family, first[i]};
    if (layers) return family_guess{"Llama", std::nullopt};
    return std::nullopt;
}

// The first name that holds `rest` under a prefix other than the model's,
// one under which the weights also hold an embedding: the model's names
// under another root, not a like-named weight of another part.
std::optional<std::string> under_another_prefix(const weight_map& weights, std::string_view rest,
                                                std::string_view prefix) {
    std::optional<std::string> first;
    for (const auto& entry : weights) {
        const std::string& name = entry.key();
        if (!name.ends_with(rest)) continue;
        const std::string other = name.substr(0, name.size() - rest.size());
        if ((!other.empty() && other.back() != '.') || other == prefix) continue;
        if (!weights.contains(other + "embed_tokens.weight")) continue;
        if (!first || name < *first) first = name;
    }
    return first;
}

}  // namespace

std::string missing_weight_hint(const weight_map& weights, const std::string& name, const weight_naming& naming) {
    // Another family's weights would miss more than this one name.
    if (const std::optional<family_guess> guess = family_of(weights); guess && guess->family != naming.family) {
        std::string hint = format("; the weights look like a {} model's", guess->family);
        if (guess->shown_by) hint += format(": they have {}", naming.quoted(*guess->shown_by));
        return hint;
    }
    const std::string_view prefix = naming.prefix;
    if (name.starts_with(prefix)) {
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        if (const std::optional<std::string> found = under_another_prefix(weights, rest, prefix)) {
            const std::string other = found->substr(0, found->size() - rest.size());
            if (other.empty())
                return format("; the weights have it as {}, without the prefix {}", naming.quoted(*found),
                              naming.quoted(std::string(prefix)));
            return format("; the weights have it as {}, under {} where the model reads {}", naming.quoted(*found),
                          naming.quoted(other), naming.quoted(std::string(prefix)));
        }
    }
    const std::string head = "lm_head.weight";
    if (name == std::string(prefix) + "embed_tokens.weight" && weights.contains(head))
        return format("; the weights have {}: if the model ties its head to its embedding, pass that tensor as {} "
                      "too",
                      naming.quoted(head), naming.quoted(name));
    return "";
}

}  // namespace vantorel
