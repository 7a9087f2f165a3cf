// Exactly one outcome reaches every accepted request, and its callbacks are
// deleted right after it.
#include "result_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantorel {
namespace {

// Appends every call, and its own deletion, to a shared log.
class recording_callbacks final : public request_callbacks {
public:
    explicit recording_callbacks(std::vector<std::string>& log) : log_(log) {}
    ~recording_callbacks() override { log_.push_back("deleted"); }

    void on_token(std::int64_t token) override { log_.push_back("token " + std::to_string(token)); }
    void on_cycle_end(cycle_end&& end) override {
        log_.push_back("cycle " + std::to_string(end.token_count));
    }
    void on_end(outcome&& result) override {
        if (result)
            log_.push_back("end state, tail " + std::to_string(result->tail.size()));
        else
            log_.push_back("end error " + std::to_string(static_cast<int>(result.error())));
    }
    bool cancelled() const override {
        log_.push_back("polled");
        return cancel;
    }

    bool cancel = false;

private:
    std::vector<std::string>& log_;
};

result_writer make_writer(std::vector<std::string>& log) {
    return result_writer(std::make_unique<recording_callbacks>(log));
}

TEST(ResultWriter, EndThenDestructionReportsOnce) {
    std::vector<std::string> log;
    {
        result_writer writer = make_writer(log);
        writer.on_token(11);
        writer.on_cycle_end({.reached = {}, .token_count = 4});
        EXPECT_FALSE(writer.cancelled());
        EXPECT_FALSE(writer.ended());
        writer.end(state{.page_hashes = {}, .tail = {1, 2}});
        EXPECT_TRUE(writer.ended());
        // Deleted inside end(), before the writer goes.
        EXPECT_EQ(log, (std::vector<std::string>{"token 11", "cycle 4", "polled", "end state, tail 2", "deleted"}));
    }
    EXPECT_EQ(log.size(), 5u);
}

TEST(ResultWriter, EndWithAnError) {
    std::vector<std::string> log;
    {
        result_writer writer = make_writer(log);
        writer.end(std::unexpected(request_error::CANCELLED));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"end error 2", "deleted"}));
}

TEST(ResultWriter, DestructionWithoutEndReportsLoopExited) {
    std::vector<std::string> log;
    { result_writer writer = make_writer(log); }
    EXPECT_EQ(log, (std::vector<std::string>{"end error 3", "deleted"}));
}

TEST(ResultWriter, MovesHandOverTheCallbacks) {
    std::vector<std::string> log;
    {
        result_writer first = make_writer(log);
        {
            result_writer second = std::move(first);
            EXPECT_TRUE(first.ended());
        }
        // Only the writer that held them reported.
        EXPECT_EQ(log, (std::vector<std::string>{"end error 3", "deleted"}));
    }
    EXPECT_EQ(log.size(), 2u);

    // Assigning over a writer that still owns callbacks ends those first.
    std::vector<std::string> other;
    log.clear();
    {
        result_writer target = make_writer(log);
        target = make_writer(other);
        EXPECT_EQ(log, (std::vector<std::string>{"end error 3", "deleted"}));
        EXPECT_TRUE(other.empty());
        target.end(state{});
        EXPECT_EQ(other, (std::vector<std::string>{"end state, tail 0", "deleted"}));
    }
    EXPECT_EQ(log.size(), 2u);
}

// on_end that throws: the callbacks are still deleted and the writer counts
// as ended, so its destruction reports nothing more.
class throwing_callbacks final : public request_callbacks {
public:
    explicit throwing_callbacks(int& deleted) : deleted_(deleted) {}
    ~throwing_callbacks() override { ++deleted_; }
    void on_token(std::int64_t) override {}
    void on_cycle_end(cycle_end&&) override {}
    void on_end(outcome&&) override { throw std::runtime_error("on_end"); }
    bool cancelled() const override { return false; }

private:
    int& deleted_;
};

TEST(ResultWriter, ThrowingOnEndStillDeletesOnce) {
    int deleted = 0;
    {
        result_writer writer(std::make_unique<throwing_callbacks>(deleted));
        EXPECT_THROW(writer.end(state{}), std::runtime_error);
        EXPECT_EQ(deleted, 1);
        EXPECT_TRUE(writer.ended());
    }
    EXPECT_EQ(deleted, 1);
}

// From a destructor or a move assignment on_end's exception could only end
// the process: it is dropped there, and the callbacks still go once.
TEST(ResultWriter, ThrowingOnEndFromADestructorIsDropped) {
    int deleted = 0;
    { result_writer writer(std::make_unique<throwing_callbacks>(deleted)); }
    EXPECT_EQ(deleted, 1);

    std::vector<std::string> log;
    {
        result_writer target(std::make_unique<throwing_callbacks>(deleted));
        target = make_writer(log);
        EXPECT_EQ(deleted, 2);
        EXPECT_FALSE(target.ended());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"end error 3", "deleted"}));
}

}  // namespace
}  // namespace vantorel
