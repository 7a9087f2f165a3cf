#include <vantorel/external_task.h>
#include <vantorel/synchronize.h>

#include "device/device.h"
#include "format.h"

#include <memory>
#include <stdexcept>

namespace vantorel {
namespace {

using stream_status = external_task<device::error>;

void check_cuda(device::error e) {
    if (e != device::error::success)
        throw std::runtime_error(format("synchronize: {}", device::error_string(e)));
}

// On the stream's callback thread: hands the status over and frees the
// resolver. No device call, no resume.
void resolve_synchronized(device::error status, void* user) {
    std::unique_ptr<stream_status::resolver> resolver(static_cast<stream_status::resolver*>(user));
    resolver->resolve(std::move(status));
}

}  // namespace

task<void> synchronize(device::stream stream) {
    auto [status, resolver] = stream_status::make();
    auto owned = std::make_unique<stream_status::resolver>(std::move(resolver));
    if (const device::error e = device::add_callback(stream, resolve_synchronized, owned.get());
        e != device::error::success) {
        (void)device::get_last_error();  // reported here, not by the next launch check
        check_cuda(e);
    }
    owned.release();  // the callback owns it now
    check_cuda(co_await std::move(status));
}

}  // namespace vantorel
