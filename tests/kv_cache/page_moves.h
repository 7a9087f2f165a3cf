#pragma once
// What the tests of the hand-over and of bringing pages back share: a cache of
// two KV layers over an in-memory store, lines and pages with known bytes, and
// snapshots of the cache's bookkeeping.
#include "kv_cache.h"

#include "device/device.h"
#include "device/host_control.h"
#include "device/tensor.h"
#include "digest.h"
#include "memory_page_store.h"
#include "page_shape.h"
#include "run_on_loop.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/randint.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <tuple>
#include <vector>

namespace vantorel::testing {

// Layer 0 keeps keys and values in 256-byte lines; layer 1's values are its
// keys, in 128-byte lines.
inline std::vector<page_shape> two_layer_shapes() {
    return {{1, 4, 2, 8, at::kBFloat16, false}, {1, 4, 2, 8, at::kBFloat16, true}};
}
inline constexpr std::uint64_t lb0 = 256, lb1 = 128;

inline digest named(std::uint8_t n) {
    const std::uint8_t bytes[] = {n};
    return make_digest(bytes);
}
inline const digest a = named(1), b = named(2), c = named(3);

inline std::vector<std::uint8_t> bytes_at(const void* p, std::uint64_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return {b, b + n};
}

// The whole line a page in line layout covers, from its k data on.
inline std::vector<std::uint8_t> page_bytes(const page& p, std::uint64_t lb) { return bytes_at(p.k.data_ptr(), lb); }

// Random bytes over a contiguous tensor of any dtype.
inline void fill_random(const at::Tensor& t, int seed) {
    at::manual_seed(seed);
    t.view(at::kByte).view(-1).copy_(
        at::randint(0, 256, {t.numel() * t.element_size()}, at::TensorOptions().dtype(at::kLong)));
}

// A page of random bytes in line layout over a fresh ordinary buffer.
inline page random_page(const page_shape& shape, int seed) {
    at::Tensor buffer = at::empty({static_cast<std::int64_t>(line_bytes(shape) / 2)}, at::TensorOptions().dtype(shape.dtype));
    fill_random(buffer, seed);
    return line_views(buffer, shape, 1);
}

// Element-wise equal, bit for bit (random bytes make NaNs, which == refuses).
inline bool same_bits(const at::Tensor& a, const at::Tensor& b) {
    return a.sizes() == b.sizes() && at::equal(a.view(at::kShort), b.view(at::kShort));
}

struct cache_fixture {
    explicit cache_fixture(std::uint64_t kv_bytes, std::uint64_t store_bytes,
                           std::vector<page_shape> layer_shapes = two_layer_shapes())
        : shapes(std::move(layer_shapes)), cache(shapes, kv_bytes, store_bytes, device::torch_device(0), &store) {
        device::host::reset_observations();
    }

    std::uint64_t lb(std::uint64_t layer) const { return line_bytes(shapes[layer]); }

    std::vector<std::uint8_t> line(std::uint64_t layer, std::uint32_t n) const {
        const auto* memory = static_cast<const std::uint8_t*>(cache.memory().data_ptr());
        return bytes_at(memory + n * cache.table_of(layer).line_bytes, lb(layer));
    }
    void fill_line(std::uint64_t layer, std::uint32_t n, int seed) {
        fill_random(cache.memory().narrow(0, n * cache.table_of(layer).line_bytes, lb(layer)), seed);
    }
    // The line seen as a page, through the layer's pool views.
    at::Tensor k_of(std::uint64_t layer, std::uint32_t n) const {
        return cache.pool_of(layer).k_pool.select(0, n).unsqueeze(0);
    }

    void put_page(const digest& d, std::uint64_t layer, page p) { store.pages.insert_or_assign(store_key(d, layer), std::move(p)); }

    std::expected<kv_cache::lines_per_layer, page_error> get(const std::vector<std::vector<digest>>& digests) {
        return run_on_loop(get_task(digests));
    }
    task<std::expected<kv_cache::lines_per_layer, page_error>> get_task(const std::vector<std::vector<digest>>& digests) {
        std::vector<std::span<const digest>> spans(digests.begin(), digests.end());
        co_return co_await cache.get(spans, stream);
    }

    memory_page_store store;
    std::vector<page_shape> shapes;
    kv_cache cache;
    device::stream stream = device::stream_from_pool(0);
};

// Everything the cache's bookkeeping holds, in a comparable form.
struct cache_snapshot {
    std::uint64_t grown;
    std::vector<std::uint64_t> free_counts;
    std::vector<std::vector<std::uint32_t>> free_lines;
    std::vector<std::vector<std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t>>> records;
    std::vector<std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>>> resident;
    std::vector<std::size_t> loading;
    friend bool operator==(const cache_snapshot&, const cache_snapshot&) = default;
};

inline cache_snapshot snapshot(const kv_cache& cache) {
    cache_snapshot s{cache.grown(), cache.free_counts(), {}, {}, {}, {}};
    for (std::size_t t = 0; t < cache.n_tables(); ++t) {
        s.free_lines.push_back(cache.free_lines(t));
        auto& records = s.records.emplace_back();
        for (const auto& r : cache.table(t).records)
            records.emplace_back(r.hashed, r.digest.words[0], r.digest.words[1], r.owner_layer, r.holds);
    }
    for (std::size_t i = 0; i < cache.n_layers(); ++i) {
        auto& resident = s.resident.emplace_back();
        for (const auto& [d, line] : cache.pool_of(i).resident) resident.emplace_back(d.words[0], d.words[1], line);
        std::ranges::sort(resident);
        s.loading.push_back(cache.pool_of(i).loading.size());
    }
    return s;
}

// The holds of every carved line of every table, summed.
inline std::int64_t total_holds(const kv_cache& cache) {
    std::int64_t holds = 0;
    for (std::size_t t = 0; t < cache.n_tables(); ++t)
        for (const auto& r : cache.table(t).records) holds += r.holds;
    return holds;
}

}  // namespace vantorel::testing
