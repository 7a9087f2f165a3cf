#pragma once
// A scheduler over a small host KV cache with a fake model, and sequences
// made by hand, for the scheduler tests.
#include "engine_config.h"
#include "fake_model.h"
#include "kv_cache.h"
#include "memory_page_store.h"
#include "page_shape.h"
#include "scheduler.h"
#include "sequence.h"

#include "device/device.h"
#include "device/tensor.h"

#include <ATen/ops/zeros.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vantorel::testing {

struct scheduler_setup {
    std::vector<kv_layer> layers{fake_layer(1, 4, 1)};
    std::uint64_t page_size = 16;
    std::uint64_t lines_per_layer = 64;  // room in the cache, counted in lines of the largest layer
    std::uint64_t prefill_tokens_per_step = 512;
    std::uint64_t store_bytes = 0;
};

// Owns everything a scheduler points at.
struct scheduler_rig {
    explicit scheduler_rig(scheduler_setup setup = {})
        : setup(setup),
          model(std::make_unique<fake_model>(fake_model_options{
              .layers = setup.layers, .page_size = static_cast<std::int64_t>(setup.page_size)})),
          store(std::make_unique<memory_page_store>()) {
        engine_config config;
        config.model_name = "scheduler test";
        config.page_size = setup.page_size;
        config.kv_dtype = at::kFloat;
        config.device = device::torch_device(0);
        config.prefill_tokens_per_step = setup.prefill_tokens_per_step;
        config.vocab_size = static_cast<std::uint64_t>(model->options().vocab_size);
        config.store_bytes = setup.store_bytes;
        shapes = page_shapes(config, setup.layers);
        std::uint64_t widest = 0;
        for (const page_shape& s : shapes) widest = std::max(widest, line_bytes(s));
        config.kv_cache_bytes = widest * setup.lines_per_layer * shapes.size();
        sched.emplace(*model, setup.layers, shapes, config, store.get(), device::stream_from_pool(0),
                      digest{{1, 2}});
    }

    std::size_t n_layers() const { return setup.layers.size(); }

    scheduler_setup setup;
    std::unique_ptr<fake_model> model;
    std::unique_ptr<memory_page_store> store;
    std::vector<page_shape> shapes;
    std::optional<scheduler> sched;
};

// A digest that names page i of test chain `chain`.
inline digest test_digest(std::uint64_t chain, std::uint64_t i) {
    return digest{{chain * 0x9E3779B97F4A7C15ull + i, (chain << 32) + i + 1}};
}

// A running sequence as the write-back leaves it: `full` pages by digest, a
// tail of `tail` tokens, `pending` tokens to forward, and view lines for
// `view_pages` pages in every layer (numbered from `first_line`). The cycle
// began at the current cache length unless told otherwise.
struct sequence_spec {
    std::uint64_t full = 0;
    std::uint64_t tail = 0;
    std::uint64_t pending = 1;
    std::uint64_t view_pages = 0;  // 0: just enough for the cache and the pending tokens
    std::optional<std::uint64_t> cycle_start{};
    std::optional<std::uint64_t> max_tokens{};
    std::uint64_t generated = 0;
    eviction_policy eviction{};
    std::uint64_t request_id = 0;
};

inline std::unique_ptr<sequence> make_sequence(const sequence_spec& want, std::size_t n_layers,
                                               std::uint64_t page_size, std::uint32_t first_line = 1) {
    auto s = std::make_unique<sequence>();
    s->request_id = want.request_id;
    for (std::uint64_t i = 0; i < want.full; ++i) s->state.page_hashes.push_back(test_digest(want.request_id, i));
    for (std::uint64_t i = 0; i < want.tail; ++i) s->state.tail.push_back(static_cast<std::int64_t>(i % 7));
    for (std::uint64_t i = 0; i < want.pending; ++i) s->pending.push_back(static_cast<std::int64_t>(100 + i));
    s->max_tokens = want.max_tokens;
    s->generated = want.generated;
    s->eviction = want.eviction;
    const std::uint64_t c = s->tokens_in_cache(page_size);
    s->cycle_start = want.cycle_start.value_or(c);
    const std::uint64_t pages = want.view_pages ? want.view_pages : (c + want.pending + page_size - 1) / page_size;
    s->lines.assign(n_layers, {});
    s->first_held.assign(n_layers, 0);
    for (std::size_t l = 0; l < n_layers; ++l)
        for (std::uint64_t i = 0; i < pages; ++i) s->lines[l].push_back(first_line + static_cast<std::uint32_t>(i));
    s->table = at::zeros({static_cast<std::int64_t>(n_layers), 0}, at::TensorOptions().dtype(at::kInt));
    return s;
}

}  // namespace vantorel::testing
