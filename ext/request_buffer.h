#pragma once
// One request's results on their way from the engine thread to Python: the
// callbacks append, Python takes everything pending in one exchange. Shared
// by the request's Python handle and its callbacks, so it outlives whichever
// goes first.
#include "cycle_end.h"
#include "outcome.h"
#include "owning_process.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace vantorel {

// Everything a request produced since the previous take.
struct taken_results {
    std::vector<std::int64_t> tokens;  // in the order sampled
    std::vector<cycle_end> cycles;
    std::optional<outcome> end;  // set once the request ended
};

class request_buffer {
public:
    void append(std::int64_t token);
    void append(cycle_end&& end);
    void end(outcome&& result);
    taken_results take();

    // The only state that Python writes and the engine thread reads. The
    // flag is set before the token stops, so whatever the stop wakes sees it.
    void cancel() noexcept {
        cancelled_.store(true);
        stop_.request_stop();
    }
    bool cancelled() const noexcept { return cancelled_.load(); }
    std::stop_token cancellation() const noexcept { return stop_.get_token(); }

private:
    std::mutex mutex;  // a leaf: nothing else is locked under it
    taken_results pending;
    std::atomic<bool> cancelled_{false};
    // Wakes the engine thread's waits that no poll would end; its callbacks
    // run on the cancelling thread and only queue work for the engine.
    std::stop_source stop_;
};

// What a Python Request holds. Dropping it cancels the request: nobody is
// left to read what it would still produce. In a child of fork() that
// inherited it, take and cancel throw std::runtime_error, and dropping it
// cancels nothing: its engine runs only in the parent, whose engine thread
// may have held the buffer's lock at the fork.
class request_handle {
public:
    explicit request_handle(std::shared_ptr<request_buffer> buffer) noexcept : buffer(std::move(buffer)) {}
    request_handle(request_handle&&) noexcept = default;
    request_handle& operator=(request_handle&& other) noexcept;
    ~request_handle();

    taken_results take();
    void cancel();

private:
    void check_process() const;
    // Cancels unless the request was inherited through fork().
    void let_go() noexcept;

    std::shared_ptr<request_buffer> buffer;
    owning_process origin;
};

}  // namespace vantorel
