#include "digest.h"

#include "check.h"
#include "page_shape.h"

#include <openssl/evp.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vantorel {
namespace {

constexpr std::string_view root_domain = "vantorel root digest";
constexpr std::string_view page_domain = "vantorel page digest";
static_assert(root_domain.size() == 20 && page_domain.size() == 20);

// A failing hash library leaves nothing sensible to do: every digest would
// be wrong, and a wrong digest hands out another request's pages.
void require(bool ok) {
    if (!ok) [[unlikely]]
        std::abort();
}

// Fetched once per process and never freed.
const EVP_MD* sha256() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    require(md != nullptr);
    return md;
}

struct context_deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One context per thread, reused by every digest of the thread: a digest is
// one initialisation, one update over the whole message and one final step.
EVP_MD_CTX* thread_context() {
    thread_local const std::unique_ptr<EVP_MD_CTX, context_deleter> context(EVP_MD_CTX_new());
    require(context != nullptr);
    return context.get();
}

std::uint64_t load_u64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, 8);
    return std::endian::native == std::endian::little ? value : std::byteswap(value);
}

// Little-endian words, whatever the host's byte order.
void store_u64s(unsigned char* out, const void* words, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, words, 8 * n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t w = 0;
            std::memcpy(&w, static_cast<const unsigned char*>(words) + 8 * i, 8);
            w = std::byteswap(w);
            std::memcpy(out + 8 * i, &w, 8);
        }
    }
}

// The first 16 bytes of SHA-256(message); the message starts with its
// domain text.
digest sha256_prefix(std::span<const unsigned char> message) {
    EVP_MD_CTX* context = thread_context();
    require(EVP_DigestInit_ex2(context, sha256(), nullptr) == 1);
    require(EVP_DigestUpdate(context, message.data(), message.size()) == 1);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    require(EVP_DigestFinal_ex(context, out, &size) == 1 && size == 32);
    return {{load_u64(out), load_u64(out + 8)}};
}

}  // namespace

void append_u64(digest_bytes& buffer, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_string(digest_bytes& buffer, std::string_view text) {
    append_u64(buffer, text.size());
    buffer.insert(buffer.end(), text.begin(), text.end());
}

digest make_digest(std::span<const std::uint8_t> bytes) {
    std::vector<unsigned char> message(root_domain.size() + bytes.size());
    std::memcpy(message.data(), root_domain.data(), root_domain.size());
    if (!bytes.empty()) std::memcpy(message.data() + root_domain.size(), bytes.data(), bytes.size());
    return sha256_prefix(message);
}

std::vector<digest> make_page_digests(const digest& root, std::span<const std::int64_t> tokens,
                                      std::uint64_t page_size) {
    VANTOREL_CHECK(page_size >= 1);
    std::vector<digest> digests;
    const std::size_t n = tokens.size();
    digests.reserve(n / page_size);
    if (n < page_size) return digests;

    // domain text | previous digest's two words | the page's tokens, in one buffer
    constexpr std::size_t head = page_domain.size();
    std::vector<unsigned char> message(head + 16 + 8 * page_size);
    std::memcpy(message.data(), page_domain.data(), head);
    digest previous = root;
    for (std::size_t start = 0; n - start >= page_size; start += page_size) {
        store_u64s(message.data() + head, previous.words.data(), 2);
        store_u64s(message.data() + head + 16, tokens.data() + start, page_size);
        previous = sha256_prefix(message);
        digests.push_back(previous);
    }
    return digests;
}

digest store_key(const digest& d, std::uint64_t layer) {
    // The root domain text | the digest's two words | the layer
    constexpr std::size_t head = root_domain.size();
    unsigned char message[head + 24];
    std::memcpy(message, root_domain.data(), head);
    store_u64s(message + head, d.words.data(), 2);
    store_u64s(message + head + 16, &layer, 1);
    return sha256_prefix(message);
}

digest root_digest(std::string_view model_name, std::span<const page_shape> shapes) {
    digest_bytes bytes;
    append_string(bytes, "sha256");
    append_string(bytes, model_name);
    append_u64(bytes, shapes.size());
    for (const page_shape& shape : shapes) {
        append_string(bytes, c10::toString(shape.dtype));
        append_u64(bytes, static_cast<std::uint64_t>(shape.n_layers));
        append_u64(bytes, static_cast<std::uint64_t>(shape.page_size));
        append_u64(bytes, static_cast<std::uint64_t>(shape.n_kv_heads));
        append_u64(bytes, static_cast<std::uint64_t>(shape.head_dim));
        append_u64(bytes, shape.k_eq_v ? 1 : 0);
    }
    return make_digest(bytes);
}

std::uint64_t first_window_page(std::uint64_t tokens, std::uint64_t page_size,
                                std::optional<std::int64_t> window) {
    VANTOREL_CHECK(page_size >= 1);
    if (!window || *window <= 0) return 0;
    const auto w = static_cast<std::uint64_t>(*window);
    return w < tokens + 1 ? (tokens + 1 - w) / page_size : 0;
}

}  // namespace vantorel
