/*
 * Converts digests of two 64-bit words to and from Python bytes. `to_bytes` appends both words
 * with `append_u64`, and `digest_from_bytes` checks the length and then reads words at offsets 0
 * and 8. The list forms apply these item by item.
 */
#include "digest_bytes.h"

#include "format.h"

#include <stdexcept>
#include <string_view>

namespace py = pybind11;

namespace vantorel {
namespace {

std::uint64_t load_u64(const char* bytes) {
    std::uint64_t value = 0;
    // The first byte is least significant. For example, the bytes 01 02 00 00 00 00 00 00 give
    // 0x0201.
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

py::bytes to_bytes(const digest& d) {
    digest_bytes out;
    out.reserve(digest_size);
    append_u64(out, d.words[0]);
    append_u64(out, d.words[1]);
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

digest digest_from_bytes(const py::bytes& bytes) {
    const std::string_view view = bytes;
    // A wrong length throws before any read.
    if (view.size() != digest_size)
        throw std::invalid_argument(format("a digest is {} bytes, not {}", digest_size, view.size()));
    return {{load_u64(view.data()), load_u64(view.data() + 8)}};
}

py::list to_bytes_list(std::span<const digest> digests) {
    // The list is created at full size and filled by index.
    py::list out(digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) out[i] = to_bytes(digests[i]);
    return out;
}

std::vector<digest> digests_from_bytes(const std::vector<py::bytes>& bytes) {
    std::vector<digest> out;
    out.reserve(bytes.size());
    for (const py::bytes& b : bytes) out.push_back(digest_from_bytes(b));
    return out;
}

}  // namespace vantorel
