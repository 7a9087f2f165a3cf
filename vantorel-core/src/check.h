#pragma once
// Always-on invariant check: unlike assert, it survives NDEBUG (pip builds
// are release builds). A broken invariant prints the condition and aborts.
#include <cstdio>
#include <cstdlib>

namespace vantorel::detail {
[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "vantorel: check failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace vantorel::detail

#define VANTOREL_CHECK(condition)                                                  \
    do {                                                                           \
        if (!(condition)) [[unlikely]]                                             \
            ::vantorel::detail::check_failed(#condition, __FILE__, __LINE__);      \
    } while (false)
