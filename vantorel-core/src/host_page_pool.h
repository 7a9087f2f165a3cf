#pragma once
// Pinned host memory for pages on their way to and from the page store.
//
// One region is pinned once and handed out as CPU tensors in buddy blocks of
// 4096 * 2^k bytes. A block goes back when the last reference to its tensor
// is dropped, on whatever thread that happens (often a Python thread of the
// store, long after the hand-over); the region itself is freed only when the
// pool and every tensor carved from it are gone.
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vantorel {

class host_page_pool {
public:
    // The smallest block; every block is a power-of-two multiple of it.
    static constexpr std::uint64_t min_block = 4096;

    // Pins store_bytes rounded down to whole top blocks, where the top block
    // is line_bytes (the largest line of all KV layers) rounded up to a
    // power of two. Nothing is pinned when that leaves 0 bytes. A failure to
    // pin raises c10::OutOfMemoryError.
    host_page_pool(std::uint64_t store_bytes, std::uint64_t line_bytes);

    // A 1-D CPU tensor of numel elements of dtype in a pinned block, or
    // nothing when no block is free or the request exceeds the top block.
    std::optional<at::Tensor> allocate(std::int64_t numel, at::ScalarType dtype);

    // Start and size of the pinned region (null and 0 when nothing is pinned).
    std::byte* base() const noexcept;
    std::uint64_t size() const noexcept;
    // The whole region as a byte tensor; undefined when nothing is pinned.
    const at::Tensor& region() const noexcept { return region_; }
    // The top block's order K: the top block has 4096 * 2^K bytes.
    unsigned top_order() const noexcept;
    std::uint64_t top_block() const noexcept { return min_block << top_order(); }

    // A snapshot of the free blocks: per order k = 0..K, their offsets from
    // base(), ascending.
    std::vector<std::vector<std::uint64_t>> free_blocks() const;

    struct shared_state;

private:
    std::shared_ptr<shared_state> pool_state_;
    at::Tensor region_;
};

// Shared by the pool, its region tensor and every carved tensor; the last of
// them to go frees the pinned region.
struct host_page_pool::shared_state {
    std::mutex mutex;  // guards free_blocks; a leaf lock
    std::byte* base = nullptr;
    int device = 0;  // whose context pinned it
    std::uint64_t size = 0;
    // Set k holds the offsets of the free blocks of 4096 * 2^k bytes.
    std::vector<std::unordered_set<std::uint64_t>> free_blocks;

    shared_state(unsigned top_order, std::uint64_t size);
    ~shared_state();
    shared_state(const shared_state&) = delete;
    shared_state& operator=(const shared_state&) = delete;

    // Gives a block back, merging it with its free buddies.
    void give_back(std::uint64_t offset, unsigned order);
};

}  // namespace vantorel
