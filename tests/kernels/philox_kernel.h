#pragma once
// A test kernel around the device's Philox4x32-10.
#include <cstdint>

namespace vantorel::testing {

// For each case i: in[6i .. 6i + 3] the counter, in[6i + 4 .. 6i + 5] the key;
// out[4i .. 4i + 3] the four output words. Runs one thread per case.
void run_philox(const std::uint32_t* in, std::uint32_t* out, int cases);

}  // namespace vantorel::testing
