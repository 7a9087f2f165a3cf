#pragma once
// Content digests of KV pages. A page's digest chains the previous page's
// digest with the page's token ids; page 0 chains from the root digest, which
// names the model and the cache layout. The store sees only store keys, one
// per page and KV layer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel {

struct page_shape;

// The first 16 bytes of a SHA-256 output: words[0] holds bytes 0-7 and
// words[1] bytes 8-15, each read little-endian.
struct digest {
    std::array<std::uint64_t, 2> words{};

    friend bool operator==(const digest&, const digest&) = default;
};

using digest_bytes = std::vector<std::uint8_t>;

// Least significant byte first.
void append_u64(digest_bytes& buffer, std::uint64_t value);
// The length in bytes (append_u64), then the bytes, no terminator.
void append_string(digest_bytes& buffer, std::string_view text);

// SHA-256("vantorel root digest" || bytes), first 16 bytes.
digest make_digest(std::span<const std::uint8_t> bytes);

// One chained digest per full page of `tokens`, in page order; a trailing
// partial page is ignored. `root` is the root digest, or the last digest of
// an existing chain to extend it. page_size must be at least 1.
std::vector<digest> make_page_digests(const digest& root, std::span<const std::int64_t> tokens,
                                      std::uint64_t page_size);

// The key under which the store keeps page `d` of KV layer `layer`.
digest store_key(const digest& d, std::uint64_t layer);

// The root of every page chain of an engine: the model name and the shape of
// each KV layer, in KV layer order.
digest root_digest(std::string_view model_name, std::span<const page_shape> shapes);

// The first page a layer with a sliding window still needs when the sequence
// holds `tokens` tokens (the window covers the next token too). 0 without a
// window; a window of 0 tokens or less is no window, as the scheduler and
// the attention kernels read it.
std::uint64_t first_window_page(std::uint64_t tokens, std::uint64_t page_size,
                                std::optional<std::int64_t> window);

}  // namespace vantorel

// Digests are uniformly distributed already: the second word is the hash.
template <>
struct std::hash<vantorel::digest> {
    std::size_t operator()(const vantorel::digest& d) const noexcept { return d.words[1]; }
};
