#pragma once
// Kernel launches, for .cu files only. On cuda this is the triple-chevron
// launch on the given stream; on host the SIMT emulator runs the very same
// kernel function, fiber per CUDA thread, before launch() returns.
#include "device/device.h"

#include <utility>

#if !defined(__CUDACC__)
#include <array>
#include <functional>
#include <span>
#include <tuple>
#endif

namespace vantorel::device {

struct launch_config {
    // Named in the emulator's errors and in launch_error; the launch trace
    // keeps what comes before a '<', the kernel's template arguments.
    const char* name = "kernel";
    extent grid;
    extent block;
    std::size_t shared_bytes = 0;  // dynamic shared memory
    stream on{};
};

#if !defined(__CUDACC__)
namespace detail {
// One kernel argument's bytes, in which the stream-order model looks for
// the memory the launch touches.
struct argument_bytes {
    const void* data;
    std::size_t size;
};
// Validates like CUDA (setting the last error), records the launch and runs it.
void host_launch(const void* kernel, const launch_config& config, std::span<const argument_bytes> arguments,
                 const std::function<void()>& body);
}  // namespace detail
#endif

template <class... P, class... A>
void launch(void (*kernel)(P...), const launch_config& config, A&&... args) {
#if defined(__CUDACC__)
    kernel<<<dim3(config.grid.x, config.grid.y, config.grid.z),
             dim3(config.block.x, config.block.y, config.block.z), config.shared_bytes,
             static_cast<cudaStream_t>(config.on.handle())>>>(std::forward<A>(args)...);
#else
    static_assert(sizeof...(P) == sizeof...(A), "launch: argument count differs from the kernel's");
    // The launch has run when host_launch returns, so the body may refer to
    // the converted arguments here.
    const std::tuple<P...> converted(P(std::forward<A>(args))...);
    const auto bytes = std::apply(
        [](const P&... a) { return std::array<detail::argument_bytes, sizeof...(P)>{{{&a, sizeof(P)}...}}; },
        converted);
    detail::host_launch(reinterpret_cast<const void*>(kernel), config, bytes,
                        [kernel, &converted] { std::apply(kernel, converted); });
#endif
    // The one launch check: a launch that failed raises here, naming its
    // kernel, rather than under whatever operator reads the error next.
    if (const error e = get_last_error(); e != error::success) throw launch_error(config.name, e);
}

// "name<args...>" of a kernel instance, for launch_config::name: written at
// compile time from strings, integers and bools.
struct kernel_name {
    char text[160] = {};
    std::size_t size = 0;

    constexpr kernel_name& add(const char* s) {
        while (*s != '\0' && size + 1 < sizeof text) text[size++] = *s++;
        return *this;
    }
    constexpr kernel_name& add(bool b) { return add(b ? "true" : "false"); }
    constexpr kernel_name& add(long long v) {
        if (v < 0) {
            add("-");
            v = -v;
        }
        char digits[24] = {};
        int n = 0;
        do digits[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) > 0);
        while (n > 0 && size + 1 < sizeof text) text[size++] = digits[--n];
        return *this;
    }
    constexpr kernel_name& add(int v) { return add(static_cast<long long>(v)); }
};

template <class... A>
constexpr kernel_name instance_name(const char* kernel, A... args) {
    kernel_name n;
    n.add(kernel).add("<");
    bool first = true;
    ((n.add(first ? "" : ", ").add(args), first = false), ...);
    n.add(">");
    return n;
}

template <class... P>
error set_max_dynamic_shared_memory(void (*kernel)(P...), int bytes) {
    return set_max_dynamic_shared_memory(reinterpret_cast<const void*>(kernel), bytes);
}

template <class... P>
error occupancy_max_active_blocks(int* blocks, void (*kernel)(P...), int block_size,
                                  std::size_t dynamic_shared_bytes) {
    return occupancy_max_active_blocks(blocks, reinterpret_cast<const void*>(kernel), block_size,
                                       dynamic_shared_bytes);
}

}  // namespace vantorel::device
