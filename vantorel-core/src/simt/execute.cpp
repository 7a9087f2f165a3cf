// Placeholder until the fiber emulator lands: runs each CUDA thread's body in
// turn with no barriers. Kernels that synchronise need the real emulator.
#include "simt/execute.h"

namespace vantorel::simt {

void execute(const launch_spec& spec, const std::function<void()>& body) {
    const std::uint64_t threads = spec.grid.volume() * spec.block.volume();
    for (std::uint64_t i = 0; i < threads; ++i) body();
}

}  // namespace vantorel::simt
