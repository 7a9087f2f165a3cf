/*
 * Returns the given seed, or joins two random_device draws, the first shifted into the upper 32
 * bits.
 */
#include "sampling_seed.h"

#include <random>

namespace vantorel {

std::uint64_t sampling_seed(std::optional<std::uint64_t> seed) {
    if (seed) return *seed;
    std::random_device device("default");
    const std::uint64_t hi = device();
    const std::uint64_t lo = device();
    return (hi << 32) + lo;
}

}  // namespace vantorel
