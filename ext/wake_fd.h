#pragma once
// One file descriptor per engine that is readable while results wait for
// Python, so a selector can sleep on it. Wakes coalesce: between two clears at
// most one write reaches the kernel, however many results arrive.
#include <atomic>

namespace vantorel {

class wake_fd {
public:
    // Throws std::system_error "eventfd" when the descriptor cannot be made.
    wake_fd();
    wake_fd(const wake_fd&) = delete;
    wake_fd& operator=(const wake_fd&) = delete;
    ~wake_fd();

    int fileno() const noexcept { return fd; }

    // Any thread, after the result it announces has been stored.
    void notify() noexcept;
    // Drains the descriptor, then re-arms notify. Clear before taking the
    // results: a result stored after the drain announces itself again.
    void clear() noexcept;

private:
    int fd;
    std::atomic<bool> pending{false};  // a write since the last clear
};

}  // namespace vantorel
