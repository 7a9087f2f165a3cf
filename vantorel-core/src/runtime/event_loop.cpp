#include <vantorel/event_loop.h>

#include "check.h"

#include <utility>

namespace vantorel {
namespace {
thread_local event_loop* current_loop = nullptr;
}  // namespace

void detail::panic_current_loop(std::exception_ptr error) noexcept {
    event_loop* loop = event_loop::current();
    VANTOREL_CHECK(loop != nullptr);
    loop->panic(std::move(error));
}

std::coroutine_handle<> detail::finish_root(std::coroutine_handle<> root) noexcept {
    event_loop* loop = event_loop::current();
    VANTOREL_CHECK(loop != nullptr);
    VANTOREL_CHECK(!loop->finished);
    loop->finished = root;
    return std::noop_coroutine();
}

event_loop* event_loop::current() noexcept { return current_loop; }

bool event_loop::spawn(task<void>&& root) {
    VANTOREL_CHECK(root.handle && !root.handle.done());
    std::lock_guard lock(mutex);
    // A late spawn is refused; the caller destroys the root, outside the
    // mutex.
    if (destroying) return false;
    // Reserving first leaves the node allocation as the only thing that can
    // fail, before the root is moved in; a failure leaves the root with the
    // caller too.
    roots.reserve(roots.size() + 1);
    void* frame = root.handle.address();
    auto [it, inserted] = roots.try_emplace(frame, std::move(root));
    VANTOREL_CHECK(inserted);
    ready_node& start = it->second.start;
    start.handle = std::coroutine_handle<>::from_address(frame);
    start.next = nullptr;
    if (ready_tail) ready_tail->next = &start;
    else ready_head = &start;
    ready_tail = &start;
    wakeup.notify_one();
    return true;
}

void event_loop::schedule(ready_node& node) {
    VANTOREL_CHECK(node.handle);
    std::lock_guard lock(mutex);
    // During destruction the node's frame may be gone before anyone reads
    // the list again.
    if (destroying) return;
    node.next = nullptr;
    if (ready_tail) ready_tail->next = &node;
    else ready_head = &node;
    ready_tail = &node;
    wakeup.notify_one();
}

void event_loop::stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    wakeup.notify_one();
}

void event_loop::panic(std::exception_ptr error) noexcept {
    if (!first_exception) first_exception = std::move(error);
}

std::exception_ptr event_loop::run() {
    VANTOREL_CHECK(current_loop == nullptr);
    current_loop = this;
    while (!first_exception) {
        ready_node* node;
        {
            std::unique_lock lock(mutex);
            if (!stopping && ready_head == nullptr) {
                const auto since = std::chrono::steady_clock::now();
                wakeup.wait(lock, [&] { return stopping || ready_head != nullptr; });
                idle += std::chrono::steady_clock::now() - since;
            }
            if (stopping) break;  // whatever is still queued is never resumed
            node = std::exchange(ready_head, nullptr);
            ready_tail = nullptr;
        }
        // A failure stops the pass: the rest of the detached list stays put.
        while (node != nullptr && !first_exception) {
            ready_node* next = node->next;  // the resume may queue the node again
            node->handle.resume();
            reap_finished();
            node = next;
        }
    }
    current_loop = nullptr;
    return first_exception;
}

void event_loop::reap_finished() {
    if (!finished) return;
    decltype(roots)::node_type record;
    {
        std::lock_guard lock(mutex);
        auto it = roots.find(std::exchange(finished, {}).address());
        if (it != roots.end()) record = roots.extract(it);
    }
    // record goes out of scope here, destroying the frame outside the mutex.
}

event_loop::~event_loop() {
    decltype(roots) doomed;
    {
        std::lock_guard lock(mutex);
        destroying = true;
        doomed.swap(roots);
        ready_head = ready_tail = nullptr;
    }
    // Frame destructors may signal events, which schedule on the current
    // loop: let them find this one (and be ignored).
    event_loop* previous = std::exchange(current_loop, this);
    doomed.clear();
    current_loop = previous;
    first_exception = nullptr;
    // Spawns during the teardown were refused, so roots stays empty.
    VANTOREL_CHECK(roots.empty());
}

}  // namespace vantorel
