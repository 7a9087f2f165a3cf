// Bringing pages back by digest: from lines on the device, from another
// get that is loading them, or from the page store.
#include "kv_cache.h"

#include "check.h"
#include "dtype_name.h"
#include "format.h"
#include "page_store.h"

#include <c10/core/Layout.h>
#include <c10/core/ScalarType.h>
#include <fmt/ostream.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vantorel {
namespace {

// Why one tensor of a fetched page cannot go into a line of `shape` in the
// memory on `device`; empty when it can. The copy in takes any layout from
// the host or from that device.
std::optional<std::string> unfit(const page_shape& shape, c10::Device device, const at::Tensor& t,
                                 const char* which) {
    if (!t.defined()) return format("its {} are an undefined tensor", which);
    // A nested tensor's layout may say strided; it has no sizes to check.
    if (t.is_nested()) return format("its {} are a nested tensor, not a strided one", which);
    if (t.layout() != at::kStrided)
        return format("its {} are a {} tensor, not a strided one", which, fmt::streamed(t.layout()));
    if (t.device() != device && !t.device().is_cpu())
        return format("its {} are on {}, not on {}", which, t.device().str(),
                      device.is_cpu() ? std::string("the CPU") : "the CPU or " + device.str());
    if (const std::vector<std::int64_t> sizes = page_sizes(shape); t.sizes() != c10::IntArrayRef(sizes))
        return format("its {} are {}, the line's are {}", which, t.sizes().vec(), sizes);
    if (t.scalar_type() != shape.dtype)
        return format("its {} are {}, the line's are {}", which, dtype_name(t.scalar_type()), dtype_name(shape.dtype));
    return std::nullopt;
}

}  // namespace

task<std::expected<kv_cache::lines_per_layer, page_error>> kv_cache::get(
    std::span<const std::span<const vantorel::digest>> digests, device::stream stream) {
    VANTOREL_CHECK(digests.size() == pools_.size());
    const std::size_t n_layers = pools_.size();

    // A digest that a layer lists more than once is planned, fetched and
    // loaded once; its later listings share the first one's line, each with
    // a hold of its own. first[i][j] is the first listing of digests[i][j].
    std::vector<std::vector<std::size_t>> first(n_layers);
    for (std::size_t i = 0; i < n_layers; ++i) {
        std::unordered_map<vantorel::digest, std::size_t> seen;
        for (std::size_t j = 0; j < digests[i].size(); ++j)
            first[i].push_back(seen.try_emplace(digests[i][j], j).first->second);
    }
    const auto is_first = [&](std::size_t i, std::size_t j) { return first[i][j] == j; };

    // Plan, without side effects: lines that must come from free lines or
    // new memory, and cached lines that holding takes off the free lists.
    std::vector<std::uint64_t> need(n_layers, 0);
    std::vector<std::uint64_t> free = free_counts();
    for (std::size_t i = 0; i < n_layers; ++i) {
        const pool& p = pools_[i];
        for (std::size_t j = 0; j < digests[i].size(); ++j) {
            if (!is_first(i, j)) continue;
            if (const auto r = p.resident.find(digests[i][j]); r != p.resident.end()) {
                if (record(i, r->second).holds == 0) --free[p.table];
            } else if (!p.loading.contains(digests[i][j])) {
                ++need[i];
            }
        }
    }
    if (!covers(need, std::move(free))) co_return std::unexpected(page_error::no_room);

    // Every line this call needs that is already on the device is held before
    // any line is taken, so taking one never reuses a page of this call.
    lines_per_layer result(n_layers);
    std::vector<std::vector<std::size_t>> wait_on(n_layers);
    std::vector<std::vector<std::size_t>> missing(n_layers);
    for (std::size_t i = 0; i < n_layers; ++i) {
        pool& p = pools_[i];
        result[i].assign(digests[i].size(), 0);
        for (std::size_t j = 0; j < digests[i].size(); ++j) {
            if (!is_first(i, j)) continue;
            const vantorel::digest& d = digests[i][j];
            if (const auto r = p.resident.find(d); r != p.resident.end()) {
                result[i][j] = r->second;
                hold(i, r->second);
            } else if (const auto l = p.loading.find(d); l != p.loading.end()) {
                result[i][j] = l->second.line;
                hold(i, l->second.line);
                wait_on[i].push_back(j);
            } else {
                missing[i].push_back(j);
            }
        }
    }
    std::vector<vantorel::digest> missing_digests;
    std::vector<vantorel::digest> keys;
    std::vector<layer_line> targets;
    for (std::size_t i = 0; i < n_layers; ++i) {
        for (const std::size_t j : missing[i]) {
            const vantorel::digest& d = digests[i][j];
            const std::uint32_t line = take_free_line(i);
            result[i][j] = line;
            const auto [entry, inserted] = pools_[i].loading.try_emplace(d);
            VANTOREL_CHECK(inserted);
            entry->second.line = line;
            missing_digests.push_back(d);
            keys.push_back(store_key(d, i));
            targets.push_back({i, line});
        }
    }
    for (std::size_t i = 0; i < n_layers; ++i) {
        for (std::size_t j = 0; j < digests[i].size(); ++j) {
            if (is_first(i, j)) continue;
            result[i][j] = result[i][first[i][j]];
            hold(i, result[i][j]);
        }
    }

    // One store call for every missing page of every layer.
    if (!keys.empty()) {
        VANTOREL_CHECK(store_ != nullptr);
        std::vector<std::optional<page>> fetched = co_await store_->fetch(keys);
        // An answer that does not match the keys one for one cannot be read:
        // every asked page counts as missing.
        if (fetched.size() != keys.size()) fetched = std::vector<std::optional<page>>(keys.size());
        refuse_unfit(fetched, targets);

        std::vector<layer_line> arrived_targets;
        std::vector<page> arrived;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!fetched[k]) continue;
            arrived_targets.push_back(targets[k]);
            arrived.push_back(*std::move(fetched[k]));
        }
        co_await copy_from_host(arrived_targets, arrived, stream);

        // A page the store lacked leaves its line unhashed; its waiters are
        // woken all the same and find out when they verify.
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const auto [layer, line] = targets[k];
            if (fetched[k]) assign_hash(layer, line, missing_digests[k]);
            auto entry = pools_[layer].loading.extract(missing_digests[k]);
            VANTOREL_CHECK(!entry.empty() && entry.mapped().line == line);
            entry.mapped().done.signal();
        }
    }

    // Pages that other calls are loading into the lines this call holds. An
    // entry that is gone, or names another line, is a load already finished.
    for (std::size_t i = 0; i < n_layers; ++i) {
        for (const std::size_t j : wait_on[i]) {
            const auto l = pools_[i].loading.find(digests[i][j]);
            if (l != pools_[i].loading.end() && l->second.line == result[i][j]) co_await l->second.done;
        }
    }

    bool complete = true;
    for (std::size_t i = 0; i < n_layers && complete; ++i) {
        for (std::size_t j = 0; j < digests[i].size() && complete; ++j) {
            const line_record& r = record(i, result[i][j]);
            complete = r.hashed && r.digest == digests[i][j];
        }
    }
    if (!complete) {
        for (std::size_t i = 0; i < n_layers; ++i) release(i, result[i]);
        co_return std::unexpected(page_error::missing);
    }
    co_return std::move(result);
}

void kv_cache::refuse_unfit(std::vector<std::optional<page>>& fetched, std::span<const layer_line> targets) {
    // A store's page that cannot be copied in is its fault, not the engine's:
    // the page counts as missing, and the store hears of the first one.
    std::string first;
    std::size_t refused = 0;
    for (std::size_t k = 0; k < fetched.size(); ++k) {
        if (!fetched[k]) continue;
        const pool& p = pools_[targets[k].layer];
        std::optional<std::string> why = unfit(p.shape, memory_.device(), fetched[k]->k, "keys");
        if (!why) why = unfit(p.shape, memory_.device(), fetched[k]->v, "values");
        if (!why) continue;
        if (refused++ == 0)
            first = format("fetched page {} of {} (KV layer {}) cannot go into its line: {}", k, fetched.size(),
                           targets[k].layer, *why);
        fetched[k].reset();
    }
    if (refused == 0) return;
    if (refused > 1) first += format("; {} pages of this fetch were refused", refused);
    store_->refused(first);
}

}  // namespace vantorel
