/*
 * Checks a model's weights against their expected shapes, the KV dtype and the device, and throws
 * on the first mismatch. check_weights walks the list in order and shares one map of named sizes
 * across it, so the first weight that has a named dimension fixes its value for every later
 * weight. The shape matcher works on a copy of that map and commits it only when the whole shape
 * fits. describe renders the expected shape from the same map for the error message.
 */
#include "model/weight_checks.h"

#include "dtype_name.h"
#include "format.h"

#include <c10/core/ScalarType.h>

#include <map>
#include <stdexcept>

namespace vantorel {
namespace {

using named_sizes = std::map<char, std::int64_t>;

// Whether `actual` is dimension `d`, fixing d's named size in `sizes` when it
// is the first to have it.
bool matches(std::int64_t actual, const weight_dim& d, named_sizes& sizes) {
    // A fixed dimension compares directly. A named size already fixed must equal its value times
    // the multiple: with F fixed at 11008, named('F', 2) wants 22016.
    if (d.name == 0) return actual == d.size;
    if (const auto known = sizes.find(d.name); known != sizes.end()) return actual == known->second * d.size;
    // The first weight with this name must divide evenly by the multiple, and the quotient must
    // reach at_least: 22016 with multiple 2 fixes F at 11008.
    if (actual % d.size != 0 || actual / d.size < d.at_least) return false;
    sizes.emplace(d.name, actual / d.size);
    return true;
}

// Exactly the expected shape, or with `broadcast` one that broadcasts
// against it behind any number of rows. The named sizes are fixed only when
// the whole shape matches.
bool matches(c10::IntArrayRef actual, const expected_weight& w, named_sizes& sizes) {
    // The copy keeps a shape that fails partway from leaving half-fixed names behind for later
    // weights or for the message.
    named_sizes fixed = sizes;
    const std::size_t rank = w.shape.size();
    if (!w.broadcast) {
        if (actual.size() != rank) return false;
        for (std::size_t i = 0; i < rank; ++i)
            if (!matches(actual[i], w.shape[i], fixed)) return false;
    } else {
        if (actual.size() > rank + 1) return false;
        // Aligned from the right; the leading rows dimension takes only 1.
        for (std::size_t i = 1; i <= actual.size(); ++i) {
            const std::int64_t size = actual[actual.size() - i];
            // A size of 1 passes anywhere, including the rows slot (i > rank). Any other size must
            // match the dimension aligned from the right: against [64], both [64] and [1, 64]
            // pass, while [8, 64] fails at i=2.
            if (size != 1 && (i > rank || !matches(size, w.shape[rank - i], fixed))) return false;
        }
    }
    sizes = std::move(fixed);
    return true;
}

std::string describe(const weight_dim& d, const named_sizes& sizes) {
    if (d.name == 0) return std::to_string(d.size);
    if (const auto known = sizes.find(d.name); known != sizes.end()) return std::to_string(known->second * d.size);
    // A name that the failing weight would have fixed is still unfixed, so it shows as its
    // constraint: multiple 2 with at_least 4 reads "at least 8".
    if (d.at_least > 0) return format("at least {}", d.at_least * d.size);
    return d.size == 2 ? "any even size" : d.size == 1 ? "any" : format("a multiple of {}", d.size);
}

std::string describe(const expected_weight& w, const named_sizes& sizes) {
    std::vector<std::string> dims;
    for (const weight_dim& d : w.shape) dims.push_back(describe(d, sizes));
    if (w.broadcast) return vantorel::format("a shape that broadcasts against [rows, {}]", fmt::join(dims, ", "));
    return vantorel::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace

void check_weights(std::string_view model, std::span<const expected_weight> weights,
                   const weight_placement& placement) {
    named_sizes sizes;
    for (const expected_weight& w : weights) {
        const at::Tensor& t = *w.tensor;
        // Skipped tensors fix no named size, so the next weight that has the name fixes it.
        if (!t.defined()) continue;
        // A failed match leaves sizes untouched, so the message shows only sizes fixed by earlier
        // weights.
        if (!matches(t.sizes(), w, sizes))
            throw std::invalid_argument(vantorel::format("{}: {} is [{}], expected {}", model, w.name,
                                                         fmt::join(t.sizes(), ", "), describe(w, sizes)));
        if (t.scalar_type() != placement.dtype)
            throw std::invalid_argument(format("{}: {} is {}, expected {}, the KV dtype", model, w.name,
                                               dtype_name(t.scalar_type()), dtype_name(placement.dtype)));
        if (t.device() != placement.device)
            throw std::invalid_argument(format("{}: {} is on {}, expected {}, the engine's device", model, w.name,
                                               t.device().str(), placement.device.str()));
    }
}

}  // namespace vantorel
