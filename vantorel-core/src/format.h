#pragma once
// Message formatting. libstdc++ 12 has no <format>, so this is {fmt} with the
// same format strings ({:?} quotes strings). The build uses the fmt headers
// that ship with PyTorch, header-only, so only one copy of fmt exists.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

namespace vantorel {

template <class... Args>
std::string format(fmt::format_string<Args...> text, Args&&... args) {
    return fmt::format(text, std::forward<Args>(args)...);
}

}  // namespace vantorel
