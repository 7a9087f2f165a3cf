#pragma once
// The emulator's entry point used by the host backend's launch path.
#include "device/device.h"
#include "simt/schedule.h"

#include <cstddef>
#include <functional>

namespace vantorel::simt {

struct launch_spec {
    const char* name;
    device::extent grid;
    device::extent block;
    std::size_t shared_bytes;  // dynamic shared memory of each block
    schedule order{};          // of the threads inside each block
};

// Runs body once per CUDA thread of every block, then returns. A fault (a
// barrier not every thread reaches, mismatched warp masks, shared memory out
// of bounds) throws std::runtime_error naming the kernel.
void execute(const launch_spec& launch, const std::function<void()>& body);

}  // namespace vantorel::simt
