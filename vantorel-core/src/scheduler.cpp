/*
 * Builds the scheduler's shared state from the engine config: the KV cache, one pool view and one
 * window per KV layer, the page size read from the first key pool and the widest window in pages;
 * first_needed_page then applies a layer's window to a token count.
 */
#include "scheduler.h"

#include "digest.h"
#include "engine_config.h"
#include "sequence.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vantorel {
namespace {

// A window of W > 0 tokens. A non-positive one is no window at all, as the
// attention kernels read it: every page stays needed.
std::optional<std::uint64_t> window_of(const kv_layer& layer) {
    if (layer.sliding_window && *layer.sliding_window > 0) return static_cast<std::uint64_t>(*layer.sliding_window);
    return std::nullopt;
}

}  // namespace

scheduler::scheduler(Model& model, std::span<const kv_layer> layers, std::span<const page_shape> shapes,
                     const engine_config& config, page_store* store, device::stream stream, const digest& root)
    : model(&model),
      cache(shapes, config.kv_cache_bytes, config.store_bytes, config.device, store),
      stream(stream),
      page_size(0),
      root(root),
      stop_ids(config.stop_ids),
      vocab_size(static_cast<std::int64_t>(
          std::min<std::uint64_t>(config.vocab_size, std::numeric_limits<std::int64_t>::max()))),
      prefill_tokens_per_step(config.prefill_tokens_per_step) {
    // kvs and windows are filled by the same layer index as the cache's pools, so the counts must
    // agree.
    if (layers.size() != cache.n_layers())
        throw std::invalid_argument("scheduler: one KV layer description per page shape is needed");
    if (prefill_tokens_per_step == 0) throw std::invalid_argument("prefill_tokens_per_step must be at least 1");
    // The clamp above keeps a vocabulary past the int64 range positive, so only zero is refused
    // here.
    if (vocab_size == 0) throw std::invalid_argument("vocab_size must be at least 1");
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const kv_cache::pool& pool = cache.pool_of(l);
        kvs.push_back(kv{pool.k_pool, pool.v_pool});
        windows.push_back(window_of(layers[l]));
    }
    // Dimension 1 of a key pool holds the tokens per page; only layer 0's is read.
    page_size = static_cast<std::uint64_t>(kvs[0].k_pool.size(1));
    for (const auto& w : windows)
        if (w) max_window_pages = std::max(max_window_pages, (*w + page_size - 2) / page_size);
}

std::uint64_t scheduler::first_needed_page(std::size_t layer, std::uint64_t tokens) const {
    const std::optional<std::uint64_t>& w = windows[layer];
    if (!w) return 0;
    // A window past INT64_MAX is clamped to fit the signed parameter.
    return first_window_page(tokens, page_size, static_cast<std::int64_t>(std::min<std::uint64_t>(*w, INT64_MAX)));
}

}  // namespace vantorel
