// Digests must equal SHA-256 over the documented byte layouts: other engines
// and the external store derive the same names from the same bytes. The
// expected values here are built byte by byte and hashed with OpenSSL
// directly, not through the code under test.
#include "digest.h"
#include "page_shape.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

using bytes = std::vector<std::uint8_t>;

// Appends v as 8 bytes lowest first, whatever the host's byte order, e.g. 0x0102030405060708 gives
// 08 07 06 05 04 03 02 01.
void put_u64(bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// A string is its length as a u64 followed by its raw chars with no terminator, so "" adds just
// eight zero bytes.
void put_text(bytes& b, std::string_view s) {
    put_u64(b, s.size());
    for (char c : s) b.push_back(static_cast<std::uint8_t>(c));
}

// A digest is its two words, word 0 first, each as 8 little-endian bytes: 16 bytes in all.
void put_digest(bytes& b, const digest& d) {
    put_u64(b, d.words[0]);
    put_u64(b, d.words[1]);
}

// First 16 bytes of SHA-256(domain || message), words read little-endian.
digest reference(std::string_view domain, const bytes& message) {
    // The domain is prefixed raw, with no length, directly in front of the message.
    bytes input(domain.begin(), domain.end());
    input.insert(input.end(), message.begin(), message.end());
    unsigned char out[32];
    unsigned int size = 0;
    // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that returns a
    // digest.
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), out, &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(size, 32u);
    digest d;
    // Bytes 8w + 7 down to 8w are shifted in last-first, so byte 8w ends up lowest: each word is
    // read little-endian and only the first 16 of the 32 bytes are used.
    for (int w = 0; w < 2; ++w)
        for (int i = 7; i >= 0; --i) d.words[w] = d.words[w] << 8 | out[8 * w + i];
    return d;
}

// The two domains make a root digest and a page digest of the same bytes differ.
digest root_reference(const bytes& message) { return reference("vantorel root digest", message); }
digest page_reference(const bytes& message) { return reference("vantorel page digest", message); }

std::vector<std::int64_t> iota_tokens(std::size_t n, std::int64_t first) {
    std::vector<std::int64_t> tokens(n);
    std::iota(tokens.begin(), tokens.end(), first);
    return tokens;
}

// The chain built from the rules: each page covers the previous digest and
// its tokens as signed 64-bit little-endian values.
std::vector<digest> chain_reference(digest previous, const std::vector<std::int64_t>& tokens,
                                    std::size_t page_size) {
    std::vector<digest> out;
    // Only whole pages are hashed, since start + page_size must fit in the token count; e.g. 35
    // tokens at page size 16 give 2 digests.
    for (std::size_t start = 0; start + page_size <= tokens.size(); start += page_size) {
        bytes message;
        put_digest(message, previous);
        for (std::size_t i = 0; i < page_size; ++i)
            put_u64(message, static_cast<std::uint64_t>(tokens[start + i]));
        // Each page's digest becomes the previous digest for the next page, linking the chain.
        previous = page_reference(message);
        out.push_back(previous);
    }
    return out;
}

page_shape shape(std::int64_t page_size, std::int64_t heads, std::int64_t dim, c10::ScalarType dtype,
                 bool k_eq_v = false) {
    return {.n_layers = 1, .page_size = page_size, .n_kv_heads = heads, .head_dim = dim,
            .dtype = dtype, .k_eq_v = k_eq_v};
}

TEST(Digest, MakeDigestIsTheRootDomainHashOfTheBytes) {
    for (const bytes& message : {bytes{}, bytes{0x00}, bytes{1, 2, 3, 250, 251, 252, 253, 254, 255}}) {
        EXPECT_EQ(make_digest(message), root_reference(message));
    }
    bytes big(10000);
    // i * 7 wraps modulo 256 on the cast, giving varied byte values across the 10000 bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(make_digest(big), root_reference(big));
}

TEST(Digest, AppendersFollowTheByteRules) {
    digest_bytes b;
    append_u64(b, 0x0102030405060708ull);
    append_string(b, "ab");
    append_string(b, "");
    const bytes expected{8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',
                         0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(b, expected);
}

TEST(Digest, RootCoversNameAndEveryLayerShape) {
    const std::vector<page_shape> shapes{shape(16, 8, 128, c10::kBFloat16),
                                         shape(16, 2, 256, c10::kBFloat16, true)};
    bytes message;
    // Root layout: the text sha256, the model name, the layer count, then per layer its dtype name
    // and n_layers, page_size, n_kv_heads, head_dim and k_eq_v as 0 or 1.
    put_text(message, "sha256");
    put_text(message, "my-model");
    put_u64(message, 2);
    put_text(message, "BFloat16");
    for (std::uint64_t v : {1, 16, 8, 128, 0}) put_u64(message, v);
    put_text(message, "BFloat16");
    for (std::uint64_t v : {1, 16, 2, 256, 1}) put_u64(message, v);
    EXPECT_EQ(root_digest("my-model", shapes), root_reference(message));
}

TEST(Digest, RootSpellsDtypesAsPyTorchDoes) {
    const std::vector<std::pair<c10::ScalarType, std::string_view>> cases{
        {c10::kFloat, "Float"}, {c10::kHalf, "Half"}, {c10::kBFloat16, "BFloat16"},
        {static_cast<c10::ScalarType>(120), "UNKNOWN_SCALAR"}};
    for (const auto& [dtype, name] : cases) {
        const page_shape s = shape(4, 1, 8, dtype);
        bytes message;
        put_text(message, "sha256");
        put_text(message, "m");
        put_u64(message, 1);
        put_text(message, name);
        for (std::uint64_t v : {1, 4, 1, 8, 0}) put_u64(message, v);
        EXPECT_EQ(root_digest("m", {&s, 1}), root_reference(message)) << name;
    }
}

TEST(Digest, EmptyModelNameAddsOnlyItsLength) {
    bytes message;
    put_text(message, "sha256");
    // An empty name still writes its zero length, followed by a layer count of zero.
    put_u64(message, 0);
    put_u64(message, 0);
    EXPECT_EQ(root_digest("", {}), root_reference(message));
}

TEST(Digest, EveryRootFieldChangesTheRoot) {
    const std::vector<page_shape> base{shape(16, 8, 128, c10::kBFloat16), shape(16, 4, 64, c10::kBFloat16)};
    const digest reference_root = root_digest("model", base);

    struct change {
        const char* what;
        std::string name;
        std::function<void(std::vector<page_shape>&)> edit;
    };
    const std::vector<change> changes{
        {"model name", "model2", [](auto&) {}},
        {"page size", "model", [](auto& s) { for (auto& l : s) l.page_size = 32; }},
        {"dtype", "model", [](auto& s) { for (auto& l : s) l.dtype = c10::kHalf; }},
        {"layer count", "model", [](auto& s) { s.pop_back(); }},
        {"layer order", "model", [](auto& s) { std::swap(s[0], s[1]); }},
        {"n_layers", "model", [](auto& s) { s[1].n_layers = 2; }},
        {"n_kv_heads", "model", [](auto& s) { s[1].n_kv_heads = 5; }},
        {"head_dim", "model", [](auto& s) { s[0].head_dim = 256; }},
        {"k_eq_v", "model", [](auto& s) { s[1].k_eq_v = true; }},
    };
    for (const change& c : changes) {
        std::vector<page_shape> shapes = base;
        c.edit(shapes);
        // Each edit alone must move the root; the last check recomputes the unedited root to show
        // it is deterministic.
        EXPECT_NE(root_digest(c.name, shapes), reference_root) << c.what;
    }
    EXPECT_EQ(root_digest("model", base), reference_root);
}

TEST(Digest, PageDigestsChainFromTheRoot) {
    const digest root = root_digest("model", {});
    std::vector<std::int64_t> tokens = iota_tokens(4 * 16, 1000);
    // -1 is hashed as eight 0xFF bytes, and the int64 minimum as its full 8 bytes.
    tokens[3] = -1;  // sign-extended, not truncated
    tokens[20] = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(make_page_digests(root, tokens, 16), chain_reference(root, tokens, 16));

    // Page size 1: one digest per token.
    const std::vector<std::int64_t> three{7, 8, 9};
    EXPECT_EQ(make_page_digests(root, three, 1), chain_reference(root, three, 1));
}

TEST(Digest, OnlyFullPagesGetDigests) {
    const digest root = root_digest("model", {});
    const std::vector<std::int64_t> tokens = iota_tokens(2 * 16 + 3, 5);
    // 15 tokens fall short of one 16-token page, so no digest comes out, and none for an empty
    // list.
    EXPECT_TRUE(make_page_digests(root, {tokens.data(), 15}, 16).empty());
    EXPECT_TRUE(make_page_digests(root, {}, 16).empty());

    const std::vector<digest> two = make_page_digests(root, tokens, 16);
    ASSERT_EQ(two.size(), 2u);
    // 35 tokens yield digests only for the first 32; the 3 trailing tokens are ignored.
    EXPECT_EQ(two, chain_reference(root, {tokens.begin(), tokens.begin() + 32}, 16));
}

TEST(Digest, ChainsExtendFromTheirLastDigest) {
    const digest root = root_digest("model", {});
    const std::vector<std::int64_t> tokens = iota_tokens(4 * 8, 0);
    // 32 tokens at page size 8 give four digests.
    const std::vector<digest> all = make_page_digests(root, tokens, 8);
    ASSERT_EQ(all.size(), 4u);

    // A shorter list's digests are a prefix of a longer one's.
    EXPECT_EQ(make_page_digests(root, {tokens.data(), 8 * 2 + 5}, 8),
              std::vector<digest>(all.begin(), all.begin() + 2));

    // Pages 2 and 3 from page 1's digest as root.
    const std::vector<digest> tail = make_page_digests(all[1], {tokens.data() + 16, 16}, 8);
    // A page's digest depends only on the previous digest and its own tokens, so chaining tokens
    // 16 to 31 from all[1] reproduces pages 2 and 3.
    EXPECT_EQ(tail, std::vector<digest>(all.begin() + 2, all.end()));

    // Another root, other digests.
    EXPECT_NE(make_page_digests(root_digest("other", {}), tokens, 8)[0], all[0]);
}

TEST(Digest, StoreKeysHashDigestAndLayer) {
    const digest d = make_page_digests(root_digest("model", {}), iota_tokens(16, 3), 16).at(0);
    for (std::uint64_t layer : {0ull, 1ull, 47ull, ~0ull}) {
        bytes message;
        put_digest(message, d);
        put_u64(message, layer);
        // A store key is the root-domain hash of the digest's 16 bytes followed by the layer as a
        // u64, up to ~0, the largest layer value.
        EXPECT_EQ(store_key(d, layer), root_reference(message)) << layer;
    }
    EXPECT_NE(store_key(d, 0), store_key(d, 1));
    EXPECT_NE(store_key(d, 0), d);
    EXPECT_NE(store_key(d, 1), d);
}

TEST(Digest, ThreadsDigestAtOnceWithoutDisturbingEachOther) {
    const digest root = root_digest("model", {});
    const std::vector<std::int64_t> tokens = iota_tokens(8 * 16, 11);
    // Expected values come from the reference code once, before any thread starts, so the threads
    // only compare.
    const std::vector<digest> pages = chain_reference(root, tokens, 16);
    bytes message;
    put_digest(message, pages[0]);
    put_u64(message, 3);
    const digest key = root_reference(message);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                // Mismatches from the four threads, 300 rounds each, are counted in an atomic so
                // that the concurrent increments are not lost.
                if (make_page_digests(root, tokens, 16) != pages) ++wrong;
                if (store_key(pages[0], 3) != key) ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Digest, HashIsTheSecondWord) {
    const digest d{{0x1111, 0xABCDEF0123456789ull}};
    // std::hash of a digest is its second word, while equality compares both words.
    EXPECT_EQ(std::hash<digest>{}(d), static_cast<std::size_t>(0xABCDEF0123456789ull));
    EXPECT_NE((digest{{1, 2}}), (digest{{1, 3}}));
    EXPECT_NE((digest{{1, 2}}), (digest{{0, 2}}));
}

TEST(Digest, WindowSkipsPagesOutsideIt) {
    struct row {
        std::uint64_t tokens, page_size;
        std::optional<std::int64_t> window;
        std::uint64_t first;
    };
    // The first page is (tokens + 1 - window) / page_size, rounded down and never below 0; e.g. 80
    // tokens, window 65: 16 / 16 = 1, window 66: 15 / 16 = 0, and no window, a window of 0 or a
    // negative one gives 0.
    const std::vector<row> rows{
        {80, 16, std::nullopt, 0},
        {80, 16, 32, 3},   // (80 + 1 - 32) / 16
        {80, 16, 81, 0},   // the window covers every token
        {80, 16, 80, 0},   // (80 + 1 - 80) / 16
        {80, 16, 66, 0},
        {80, 16, 65, 1},
        {80, 16, 1, 5},    // only the next token: no full page
        {83, 16, 1, 5},    // a partial page: the next token lands in page 5
        {0, 16, 4, 0},
        {80, 16, 0, 0},    // no window, as the scheduler reads it
        {80, 16, -1, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(first_window_page(r.tokens, r.page_size, r.window), r.first)
            << r.tokens << " tokens, window " << r.window.value_or(-1);
}

}  // namespace
}  // namespace vantorel
