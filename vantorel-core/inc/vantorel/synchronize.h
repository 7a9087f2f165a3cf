#pragma once
// Awaiting the completion of a stream's work without holding the loop's
// thread: a stream callback resolves an external task.
#include <vantorel/task.h>

namespace vantorel {
namespace device {
class stream;
}

// Completes when all work queued on the stream so far has finished; raises
// std::runtime_error "synchronize: <error text>" when the callback cannot be
// added or the stream reports an error. Nothing happens until awaited.
// Argument-dependent lookup also finds the blocking device::synchronize, so
// call this one qualified: vantorel::synchronize(stream).
task<void> synchronize(device::stream stream);

}  // namespace vantorel
