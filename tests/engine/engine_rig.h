#pragma once
// An engine over the fake model, an in-memory store that outlives it (so a
// second engine can resume from the first one's pages) and recording
// callbacks, with the host reference of what a greedy request produces.
#include "engine.h"
#include "fake_model.h"
#include "memory_page_store.h"
#include "recording_callbacks.h"

#include "device/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::testing {

// Hands every call to a store that the test keeps, so it can outlive the
// engine and serve the next one.
class shared_store final : public page_store {
public:
    explicit shared_store(std::shared_ptr<memory_page_store> inner, std::shared_ptr<std::atomic<bool>> destroyed)
        : inner_(std::move(inner)), destroyed_(std::move(destroyed)) {}
    ~shared_store() override { *destroyed_ = true; }

    task<std::vector<std::optional<page>>> fetch(std::span<const digest> keys) override { return inner_->fetch(keys); }
    void put(std::vector<digest>&& keys, std::vector<page>&& pages, std::vector<page_owner>&& owners) override {
        inner_->put(std::move(keys), std::move(pages), std::move(owners));
    }

private:
    std::shared_ptr<memory_page_store> inner_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

struct engine_setup {
    std::vector<kv_layer> layers{fake_layer(1, 4, 1)};
    std::uint64_t page_size = 16;
    std::int64_t vocab_size = 97;
    std::uint64_t lines = 256;  // KV cache room, in lines of the widest layer per layer
    std::uint64_t prefill_tokens_per_step = 64;
    std::uint64_t store_bytes = 64 * 1024;
    std::vector<std::int64_t> stop_ids{};
    std::function<float(std::int64_t, std::int64_t)> mass{};
    std::vector<std::int64_t> relevance_layers{};
    c10::ScalarType kv_dtype = at::kFloat;
};

inline engine_config config_of(const engine_setup& setup) {
    engine_config config;
    config.model_name = "engine test";
    config.page_size = setup.page_size;
    config.kv_dtype = setup.kv_dtype;
    config.store_bytes = setup.store_bytes;
    config.device = device::torch_device(0);
    config.stop_ids = setup.stop_ids;
    config.vocab_size = static_cast<std::uint64_t>(setup.vocab_size);
    config.prefill_tokens_per_step = setup.prefill_tokens_per_step;
    std::uint64_t widest = 0;
    for (const kv_layer& l : setup.layers)
        widest = std::max(widest, static_cast<std::uint64_t>(l.n_kv_heads * l.head_dim * (l.k_eq_v ? 1 : 2)) *
                                      setup.page_size * c10::elementSize(setup.kv_dtype));
    config.kv_cache_bytes = widest * setup.lines * setup.layers.size();
    return config;
}

inline fake_model_options model_options_of(const engine_setup& setup) {
    fake_model_options options;
    options.layers = setup.layers;
    options.vocab_size = setup.vocab_size;
    options.page_size = static_cast<std::int64_t>(setup.page_size);
    options.mass = setup.mass;
    options.relevance_layers = setup.relevance_layers;
    return options;
}

// One engine; the store, the model's controls and the destruction flags
// stay with the test.
struct engine_rig {
    explicit engine_rig(engine_setup s = {}, std::shared_ptr<memory_page_store> existing = nullptr)
        : setup(std::move(s)),
          options(model_options_of(setup)),
          config(config_of(setup)),
          store(existing ? std::move(existing) : std::make_shared<memory_page_store>()) {
        auto model = std::make_unique<fake_model>(options);
        controls = model->controls();
        eng = std::make_unique<engine>(std::move(model), config,
                                       std::make_unique<shared_store>(store, store_destroyed));
    }

    engine_setup setup;
    fake_model_options options;
    engine_config config;
    std::shared_ptr<memory_page_store> store;
    std::shared_ptr<std::atomic<bool>> store_destroyed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<fake_model_controls> controls;
    std::unique_ptr<engine> eng;
};

inline request make_request(std::vector<std::int64_t> tokens, std::optional<std::uint64_t> max_tokens,
                            std::uint64_t id = 0, eviction_policy eviction = {}) {
    request r;
    r.tokens = std::move(tokens);
    r.max_tokens = max_tokens;
    r.request_id = id;
    r.eviction = eviction;
    return r;
}

// Submits and returns the log.
inline std::shared_ptr<callback_log> submit(engine& e, request r) {
    auto [callbacks, log] = recorder();
    e.submit(std::move(r), std::move(callbacks));
    return log;
}

// Deterministic token ids in [0, vocab).
inline std::vector<std::int64_t> prompt(std::size_t n, std::uint64_t salt, std::int64_t vocab) {
    std::vector<std::int64_t> t(n);
    std::uint64_t x = salt * 0x9E3779B97F4A7C15ull + 1;
    for (auto& v : t) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = static_cast<std::int64_t>(x % static_cast<std::uint64_t>(vocab));
    }
    return t;
}

// What one greedy request from an empty state produces, worked out token by
// token from the definitions: a cycle ends after cycle_tokens forwarded
// tokens; a page is evicted at a cycle end when, between the first n_sink and
// the last n_working (raised to the window pages) full pages, the score of its
// mass lies below the threshold (mass decay 1: the score is the mass the
// page drew in the cycle's last step, which `mass` gives by the page's first
// token); a token is sampled once every pending token has been forwarded.
struct reference_cycle {
    std::vector<std::size_t> pages;  // original page indices kept
    std::vector<std::int64_t> tail;
    std::uint64_t token_count = 0;
};

struct reference_run {
    std::vector<std::int64_t> generated;
    std::vector<std::int64_t> forwarded;  // every token forwarded, in order
    std::vector<std::size_t> pages;       // original indices of the full pages kept at the end
    std::vector<std::int64_t> tail;
    std::vector<reference_cycle> cycles;
};

inline reference_run reference(const fake_model_options& model, std::uint64_t page_size,
                               const std::vector<std::int64_t>& stop_ids, const request& r,
                               std::uint64_t max_window_pages,
                               const std::function<float(std::int64_t)>& page_mass = {}) {
    const std::size_t P = page_size;
    reference_run out;
    std::vector<std::vector<std::int64_t>> pages;  // kept full pages' tokens
    std::vector<std::size_t> original;             // their original indices
    std::vector<std::int64_t> tail;
    std::size_t made = 0;  // full pages made so far
    std::vector<std::int64_t> pending = r.tokens;
    std::size_t next = 0;
    std::uint64_t cycle_start = 0;
    const eviction_policy& ev = r.eviction;
    const std::uint64_t n_working = std::max(ev.n_working, max_window_pages);
    const bool tracks = ev.evict_tau > 0 || ev.max_pages.has_value();
    const double threshold = ev.evict_tau <= 0 ? 0.0 : ev.evict_tau >= 1 ? INFINITY : ev.evict_tau / (1 - ev.evict_tau);
    auto view = [&] {
        std::vector<std::int64_t> v;
        for (const auto& p : pages) v.insert(v.end(), p.begin(), p.end());
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    while (next < pending.size()) {
        const std::int64_t t = pending[next++];
        out.forwarded.push_back(t);
        tail.push_back(t);
        if (tail.size() == P) {
            pages.push_back(std::move(tail));
            original.push_back(made++);
            tail.clear();
        }
        bool finished = false;
        if (next == pending.size()) {
            if (!r.max_tokens || out.generated.size() < *r.max_tokens) {
                const std::int64_t token = fake_next_token(model, view());
                out.generated.push_back(token);
                if (std::find(stop_ids.begin(), stop_ids.end(), token) != stop_ids.end() ||
                    (r.max_tokens && out.generated.size() >= *r.max_tokens))
                    finished = true;
                else
                    pending.push_back(token);
            } else {
                finished = true;
            }
        }
        if (finished) break;
        const std::uint64_t c = pages.size() * P + tail.size();
        if (c - cycle_start >= ev.cycle_tokens) {
            const std::size_t n = pages.size();
            if (tracks && page_mass && ev.n_sink + n_working < n) {
                std::vector<bool> evict(n, false);
                for (std::size_t j = ev.n_sink; j + n_working < n; ++j)
                    if (threshold > page_mass(pages[j][0])) evict[j] = true;
                std::vector<std::vector<std::int64_t>> kept;
                std::vector<std::size_t> kept_index;
                for (std::size_t j = 0; j < n; ++j)
                    if (!evict[j]) {
                        kept.push_back(std::move(pages[j]));
                        kept_index.push_back(original[j]);
                    }
                pages = std::move(kept);
                original = std::move(kept_index);
            }
            cycle_start = pages.size() * P + tail.size();
            out.cycles.push_back({original, tail, out.forwarded.size()});
        }
    }
    out.pages = original;
    out.tail = tail;
    return out;
}

// The digests a state reached through `run` names: the chain over every
// forwarded token, at the kept pages.
inline std::vector<digest> kept_digests(const engine& e, const std::vector<std::int64_t>& forwarded,
                                        const std::vector<std::size_t>& kept) {
    const std::vector<digest> chain = e.page_digests(forwarded);
    std::vector<digest> out;
    for (std::size_t i : kept) out.push_back(chain.at(i));
    return out;
}

inline bool same_state(const state& a, const state& b) {
    return a.page_hashes == b.page_hashes && a.tail == b.tail;
}

inline std::string error_name(const outcome& o) {
    if (o) return "a state";
    return "request_error " + std::to_string(static_cast<int>(o.error()));
}

}  // namespace vantorel::testing
