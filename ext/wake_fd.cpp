/*
 * Backs wake_fd with a non-blocking, close-on-exec eventfd whose counter starts at zero. notify
 * writes 1 only on its first call since the last clear, and clear reads the counter back to zero
 * before re-arming notify.
 */
#include "wake_fd.h"

#include "check.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vantorel {

wake_fd::wake_fd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

wake_fd::~wake_fd() { ::close(fd); }

void wake_fd::notify() noexcept {
    if (pending.exchange(true)) return;
    const std::uint64_t one = 1;
    const ssize_t written = ::write(fd, &one, sizeof one);
    VANTOREL_CHECK(written == ssize_t{sizeof one});
}

void wake_fd::clear() noexcept {
    std::uint64_t count = 0;
    const ssize_t read_size = ::read(fd, &count, sizeof count);
    VANTOREL_CHECK(read_size == ssize_t{sizeof count} || errno == EAGAIN);
    pending.store(false);
}

}  // namespace vantorel
