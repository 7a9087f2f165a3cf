// The engine thread's main coroutine: one batch in flight at a time.
#include "batch.h"
#include "scheduler.h"

namespace vantorel {

task<void> scheduler::run() {
    for (;;) {
        batch step = co_await build_batch();
        co_await launch(step);
        co_await write_back(step);
    }
}

}  // namespace vantorel
