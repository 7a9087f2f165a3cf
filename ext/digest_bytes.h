#pragma once
// Digests in Python: 16 bytes, word 0 then word 1, each little-endian.
#include "digest.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <vector>

namespace vantorel {

inline constexpr std::size_t digest_size = 16;

pybind11::bytes to_bytes(const digest& d);
// Throws std::invalid_argument "a digest is 16 bytes, not N" for another length.
digest digest_from_bytes(const pybind11::bytes& bytes);
pybind11::list to_bytes_list(std::span<const digest> digests);
// In order; the first wrong length throws.
std::vector<digest> digests_from_bytes(const std::vector<pybind11::bytes>& bytes);

}  // namespace vantorel
