#pragma once
// A test kernel that touches the last byte of its dynamic shared memory, to
// exercise allow_shared_memory.
#include <cstddef>

namespace vantorel::testing {

const void* shared_memory_probe_kernel();
// allow_shared_memory of the probe kernel.
void allow_probe_shared_memory(std::size_t bytes);
// Launches the probe with `bytes` of dynamic shared memory; *out receives the
// byte it wrote and read back.
void run_shared_memory_probe(std::size_t bytes, unsigned char* out);

}  // namespace vantorel::testing
