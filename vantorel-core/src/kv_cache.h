#pragma once
// The device memory that holds the keys and values of every KV layer, and the
// bookkeeping that hands out its lines.
//
// The memory is allocated once. Lines are carved from it on demand by a bump
// offset; each KV layer sees the whole block through its own pool views, and
// layers whose lines have the same size draw line numbers from one shared
// table. A line nobody holds stays findable by its digest until its space is
// needed again. Engine thread only; no lock.
#include "device/device.h"
#include "digest.h"
#include "host_page_pool.h"
#include "page.h"
#include "page_shape.h"

#include <vantorel/one_shot_event.h>
#include <vantorel/task.h>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vantorel {

class page_store;

class kv_cache {
public:
    // Marks "no line" in free-list links and in a sequence's line lists.
    static constexpr std::uint32_t no_line = 0xFFFFFFFF;
    // The most lines one pool may have: every line number but no_line.
    static constexpr std::uint64_t max_lines = no_line - 1ull;

    // One line of one KV layer: the unit of the copies to and from host pages.
    struct layer_line {
        std::uint64_t layer = 0;
        std::uint32_t line = 0;
        friend bool operator==(const layer_line&, const layer_line&) = default;
    };

    struct line_record {
        vantorel::digest digest;  // meaningful only while hashed
        bool hashed = false;      // the content is the page `digest` names
        std::uint64_t owner_layer = 0;  // the layer that took the line last
        std::int32_t holds = 0;   // page-table entries and running fetches
        std::uint32_t prev = no_line;
        std::uint32_t next = no_line;
    };

    // The lines of one line size. Line n occupies bytes [n * line_bytes,
    // (n + 1) * line_bytes) of the memory. The free list holds, from the head,
    // the free lines of unknown content, then the cached lines, oldest first.
    struct line_table {
        std::uint64_t line_bytes = 0;
        std::vector<line_record> records;  // indexed by line number
        std::uint32_t free_head = no_line;
        std::uint32_t free_tail = no_line;
        std::uint64_t n_free = 0;
        std::uint64_t n_lines = 0;  // carved so far, held or not
    };

    // What taking lines draws on: the free lines of each table and the
    // memory beyond the bump offset.
    struct line_supply {
        std::vector<std::uint64_t> free;  // per table, in table order
        std::uint64_t grown = 0;
    };

    // Digest -> line of the pages a layer holds or keeps cached.
    using resident_map = std::unordered_map<vantorel::digest, std::uint32_t>;

    // A page that a get is bringing into `line`, which that get holds until
    // the page has arrived; other gets that need the page wait for `done`.
    struct loading_entry {
        std::uint32_t line = 0;
        one_shot_event done;
    };
    using loading_map = std::unordered_map<vantorel::digest, loading_entry>;

    struct pool {
        page_shape shape;
        std::uint64_t table = 0;  // index into the tables
        at::Tensor k_pool;        // [lines, page_size, n_kv_heads, head_dim]
        at::Tensor v_pool;        // the same tensor as k_pool when k_eq_v
        resident_map resident;
        loading_map loading;  // last, so its events go first, detaching their waiters
    };

    using lines_per_layer = std::vector<std::vector<std::uint32_t>>;

    // One pool per shape, in KV layer order. Refuses (std::invalid_argument)
    // a memory that cannot hold one line of every layer and a layer whose
    // line is empty or too large to count; refuses (c10::Error) shapes the
    // pools cannot use. The
    // host page pool's pinning may fail with c10::OutOfMemoryError.
    kv_cache(std::span<const page_shape> shapes, std::uint64_t kv_cache_bytes,
             std::uint64_t store_bytes, c10::Device device, page_store* store);
    // The smallest of the shapes' lines, which makes the most lines of the
    // memory: more than max_lines of it, and the constructor refuses the
    // memory. Nothing when a line is empty or cannot be counted.
    static std::optional<std::uint64_t> smallest_line(std::span<const page_shape> shapes);
    kv_cache(const kv_cache&) = delete;
    kv_cache& operator=(const kv_cache&) = delete;

    // n_free of each table, in table order.
    std::vector<std::uint64_t> free_counts() const;
    // Whether taking need[i] lines for every layer i, layer by layer, would
    // succeed when the tables have `free` free lines.
    bool covers(std::span<const std::uint64_t> need, std::vector<std::uint64_t> free) const;
    // The supply once nobody holds a line: every line carved so far is free.
    line_supply idle_supply() const;
    // Draws need[i] lines for every layer i from `supply`, in the steps of
    // take_free_line: free lines first, then new memory, layer after layer.
    // false when they cannot all be had; `supply` is then spent.
    bool draw(line_supply& supply, std::span<const std::uint64_t> need) const;
    // One line for the layer, held once by the caller: the most recently
    // freed unhashed line, else the longest-cached line, else new memory.
    // The caller has checked with covers that one is available.
    std::uint32_t take_free_line(std::uint64_t layer);
    // n fresh lines for every layer, each held once; no_room (and nothing
    // changed) when they cannot all be had.
    std::expected<std::vector<std::vector<std::uint32_t>>, page_error> allocate(std::uint64_t n);
    // One more hold on a line the layer holds or keeps cached.
    void hold(std::uint64_t layer, std::uint32_t line);
    // Drops one hold from each line, in order. The lines must be held by the
    // caller in that layer (never no_line).
    void release(std::uint64_t layer, std::span<const std::uint32_t> lines);
    // The held line now holds the page `d` names; the layer finds it by `d`
    // unless another line already answers for `d`.
    void assign_hash(std::uint64_t layer, std::uint32_t line, const vantorel::digest& d);

    // Per layer, one held line per digest holding that page: resident lines
    // are held, pages other gets are loading awaited, the rest fetched from
    // the store in one call. no_room (and nothing changed) when the lines
    // cannot be had; missing, with every hold given back, when a page is
    // neither on the device nor in the store. A fetched page whose sizes,
    // dtype, layout or device do not fit its line counts as missing, and the
    // store is told (page_store::refused).
    task<std::expected<lines_per_layer, page_error>> get(std::span<const std::span<const vantorel::digest>> digests,
                                                         device::stream stream);
    // Hands a step's new pages to the store: digests[j] was filled by request
    // owners[j] into line lines[i][j] of every layer i. Each distinct page is
    // handed over once per layer and findable on the device from now on.
    // no_room, with nothing marked, copied or handed over, when host memory
    // for the pages cannot be had.
    task<std::expected<void, page_error>> sync(std::span<const vantorel::digest> digests,
                                               std::span<const std::uint64_t> owners,
                                               std::span<const std::vector<std::uint32_t>> lines,
                                               device::stream stream);
    // Lines into host pages made by line_views over line-sized buffers.
    task<void> copy_to_host(std::span<const layer_line> lines, std::span<const page> pages, device::stream stream);
    // Pages of any memory layout into lines.
    task<void> copy_from_host(std::span<const layer_line> lines, std::span<const page> pages, device::stream stream);
    // Raises when a page tensor's sizes or dtype are not the line's.
    static void check_page(const page_shape& shape, const at::Tensor& tensor);

    std::size_t n_layers() const noexcept { return pools_.size(); }
    const pool& pool_of(std::uint64_t layer) const { return pools_[layer]; }
    const line_table& table(std::uint64_t t) const { return tables_[t]; }
    const line_table& table_of(std::uint64_t layer) const { return tables_[pools_[layer].table]; }
    std::size_t n_tables() const noexcept { return tables_.size(); }
    const line_record& record(std::uint64_t layer, std::uint32_t line) const {
        return table_of(layer).records[line];
    }
    // The free lines of a table, from the head of its free list.
    std::vector<std::uint32_t> free_lines(std::uint64_t t) const;
    // Bytes of the memory already carved into lines.
    std::uint64_t grown() const noexcept { return grown_; }
    const at::Tensor& memory() const noexcept { return memory_; }
    host_page_pool& host_pool() noexcept { return host_pool_; }
    page_store* store() const noexcept { return store_; }

private:
    line_table& table_for(std::uint64_t layer) { return tables_[pools_[layer].table]; }
    // Empties every fetched page that cannot go into its target line and
    // tells the store once what was wrong with the first.
    void refuse_unfit(std::vector<std::optional<page>>& fetched, std::span<const layer_line> targets);

    // Members are destroyed in reverse: the host pool first, then the pools
    // (maps before views), then the tables and finally the memory.
    at::Tensor memory_;  // unsigned bytes [kv_cache_bytes] on the device
    std::uint64_t grown_ = 0;
    std::vector<line_table> tables_;  // one per line size, in order of first appearance
    std::vector<pool> pools_;         // one per KV layer
    page_store* store_;               // owned by the engine
    host_page_pool host_pool_;
};

}  // namespace vantorel
