#pragma once
// Request callbacks that record what reaches them, for engine and scheduler
// tests. The test keeps the log; the engine owns (and deletes) the callbacks.
// Every event takes a number from one process-wide clock, so the order of
// events across requests can be checked.
#include "cycle_end.h"
#include "outcome.h"
#include "request_callbacks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::testing {

// Shared by every recorder of the process; starts at 1.
inline std::uint64_t next_callback_number() {
    static std::atomic<std::uint64_t> clock{0};
    return ++clock;
}

enum class callback_kind { token, cycle_end, end };

struct callback_event {
    callback_kind kind = callback_kind::token;
    std::uint64_t number = 0;  // from next_callback_number()
    std::thread::id thread;
};

class callback_log {
public:
    // Read by cancelled(); set by the test (any thread) or by cancel_after_tokens.
    std::atomic<bool> cancel{false};
    // Sets cancel and stops the callbacks' cancellation token, as a
    // cancelling user does. Any thread.
    void cancel_now() {
        cancel = true;
        stop_.request_stop();
    }
    // cancel turns true right after this many tokens have been reported.
    std::optional<std::size_t> cancel_after_tokens;
    // Runs at the end of on_end, after the outcome is recorded, on the
    // thread of on_end; it may throw. Set before the request is submitted.
    std::function<void()> during_end;

    std::vector<std::int64_t> tokens() const {
        std::lock_guard lock(mutex_);
        return tokens_;
    }
    std::vector<cycle_end> cycles() const {
        std::lock_guard lock(mutex_);
        return cycles_;
    }
    std::vector<callback_event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Empty until on_end.
    std::optional<outcome> result() const {
        std::lock_guard lock(mutex_);
        return result_;
    }
    int end_count() const {
        std::lock_guard lock(mutex_);
        return end_count_;
    }
    std::thread::id end_thread() const {
        std::lock_guard lock(mutex_);
        return end_thread_;
    }
    std::uint64_t end_number() const {
        std::lock_guard lock(mutex_);
        return end_number_;
    }
    bool ended() const { return end_count() > 0; }
    std::uint64_t polls() const { return polls_.load(); }
    // True once the engine has deleted the callbacks.
    bool destroyed() const { return destroyed_.load(); }

    // Waits until on_end has returned (or thrown); false on timeout.
    bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return ended_cv_.wait_for(lock, timeout, [&] { return end_returned_; });
    }

private:
    friend class recording_callbacks;

    void add(callback_kind kind) {
        events_.push_back({kind, next_callback_number(), std::this_thread::get_id()});
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable ended_cv_;
    std::vector<std::int64_t> tokens_;
    std::vector<cycle_end> cycles_;
    std::vector<callback_event> events_;
    std::optional<outcome> result_;
    int end_count_ = 0;
    bool end_returned_ = false;
    std::thread::id end_thread_;
    std::uint64_t end_number_ = 0;
    mutable std::atomic<std::uint64_t> polls_{0};
    std::atomic<bool> destroyed_{false};
    std::stop_source stop_;
};

class recording_callbacks final : public request_callbacks {
public:
    explicit recording_callbacks(std::shared_ptr<callback_log> log) : log_(std::move(log)) {}
    ~recording_callbacks() override { log_->destroyed_ = true; }

    void on_token(std::int64_t token) override {
        std::lock_guard lock(log_->mutex_);
        log_->tokens_.push_back(token);
        log_->add(callback_kind::token);
        if (log_->cancel_after_tokens && log_->tokens_.size() >= *log_->cancel_after_tokens)
            log_->cancel = true;
    }

    void on_cycle_end(cycle_end&& end) override {
        std::lock_guard lock(log_->mutex_);
        log_->cycles_.push_back(std::move(end));
        log_->add(callback_kind::cycle_end);
    }

    void on_end(outcome&& result) override {
        {
            std::lock_guard lock(log_->mutex_);
            log_->result_ = std::move(result);
            ++log_->end_count_;
            log_->end_thread_ = std::this_thread::get_id();
            log_->add(callback_kind::end);
            log_->end_number_ = log_->events_.back().number;
        }
        struct returned {
            callback_log& log;
            ~returned() {
                {
                    std::lock_guard lock(log.mutex_);
                    log.end_returned_ = true;
                }
                log.ended_cv_.notify_all();
            }
        } on_return{*log_};
        if (log_->during_end) log_->during_end();
    }

    bool cancelled() const override {
        ++log_->polls_;
        return log_->cancel.load();
    }
    std::stop_token cancellation() const override { return log_->stop_.get_token(); }

private:
    std::shared_ptr<callback_log> log_;
};

// The callbacks to hand to the engine, and the log the test keeps.
inline std::pair<std::unique_ptr<request_callbacks>, std::shared_ptr<callback_log>> recorder() {
    auto log = std::make_shared<callback_log>();
    return {std::make_unique<recording_callbacks>(log), log};
}

}  // namespace vantorel::testing
