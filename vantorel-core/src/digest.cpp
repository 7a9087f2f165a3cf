#include "digest.h"

#include "check.h"
#include "page_shape.h"

#include <openssl/evp.h>

#include <bit>
#include <cstdlib>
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

class sha256_context {
public:
    sha256_context() : context_(EVP_MD_CTX_new()) { require(context_ != nullptr); }

    void begin(std::string_view domain) {
        require(EVP_DigestInit_ex2(context_.get(), sha256(), nullptr) == 1);
        update(domain.data(), domain.size());
    }

    void update(const void* data, std::size_t size) {
        require(EVP_DigestUpdate(context_.get(), data, size) == 1);
    }

    digest finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        require(EVP_DigestFinal_ex(context_.get(), out, &size) == 1 && size == 32);
        return {{load_u64(out), load_u64(out + 8)}};
    }

private:
    static std::uint64_t load_u64(const unsigned char* bytes) {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
        return value;
    }

    std::unique_ptr<EVP_MD_CTX, context_deleter> context_;
};

void store_u64(unsigned char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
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
    sha256_context sha;
    sha.begin(root_domain);
    sha.update(bytes.data(), bytes.size());
    return sha.finish();
}

std::vector<digest> make_page_digests(const digest& root, std::span<const std::int64_t> tokens,
                                      std::uint64_t page_size) {
    VANTOREL_CHECK(page_size >= 1);
    std::vector<digest> digests;
    const std::size_t n = tokens.size();
    digests.reserve(n / page_size);
    if (n < page_size) return digests;

    sha256_context sha;
    std::vector<unsigned char> message(16 + 8 * page_size);
    digest previous = root;
    for (std::size_t start = 0; n - start >= page_size; start += page_size) {
        store_u64(message.data(), previous.words[0]);
        store_u64(message.data() + 8, previous.words[1]);
        for (std::size_t i = 0; i < page_size; ++i)
            store_u64(message.data() + 16 + 8 * i, static_cast<std::uint64_t>(tokens[start + i]));
        sha.begin(page_domain);
        sha.update(message.data(), message.size());
        previous = sha.finish();
        digests.push_back(previous);
    }
    return digests;
}

digest store_key(const digest& d, std::uint64_t layer) {
    std::uint8_t bytes[24];
    store_u64(bytes, d.words[0]);
    store_u64(bytes + 8, d.words[1]);
    store_u64(bytes + 16, layer);
    return make_digest(bytes);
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
