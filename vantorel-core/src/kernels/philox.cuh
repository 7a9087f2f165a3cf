#pragma once
// Philox4x32-10, the counter-based generator of Salmon et al. (SC'11): ten
// rounds of two 32x32 -> 64-bit products over a 128-bit counter, with the key
// bumped by the Weyl constants between rounds. Same counter and key, same four
// words, on every thread and every device.
#include "device/kernel.cuh"

#include <cstdint>

namespace vantorel {

struct philox4x32 {
    std::uint32_t v[4];
};

__device__ inline philox4x32 philox4x32_10(philox4x32 counter, std::uint32_t k0, std::uint32_t k1) {
    constexpr std::uint32_t m0 = 0xD2511F53u, m1 = 0xCD9E8D57u;
    constexpr std::uint32_t w0 = 0x9E3779B9u, w1 = 0xBB67AE85u;
    std::uint32_t* c = counter.v;
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k0 += w0;
            k1 += w1;
        }
        const std::uint32_t hi0 = __umulhi(m0, c[0]), lo0 = m0 * c[0];
        const std::uint32_t hi1 = __umulhi(m1, c[2]), lo1 = m1 * c[2];
        const std::uint32_t next[4] = {hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0};
        for (int i = 0; i < 4; ++i) c[i] = next[i];
    }
    return counter;
}

}  // namespace vantorel
