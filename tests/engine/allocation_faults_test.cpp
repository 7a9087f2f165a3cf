// Allocation failures where the engine hands work across threads: on the
// engine thread before it runs its loop (the constructor must rethrow that
// exception) and while submit creates and spawns a request's coroutine (the
// caller gets the exception, the request no outcome).
#include "allocation_faults.h"
#include "engine_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace vantorel::testing {
namespace {

TEST(EngineStart, AFailureOnTheEngineThreadReachesTheConstructor) {
    engine_setup setup;
    const engine_config config = config_of(setup);
    auto model = std::make_unique<fake_model>(model_options_of(setup));
    const std::shared_ptr<fake_model_controls> controls = model->controls();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto store = std::make_unique<shared_store>(std::make_shared<memory_page_store>(), destroyed);

    // The engine thread's first allocation is its main coroutine's frame.
    fail_foreign_allocation(true);
    EXPECT_THROW(engine(std::move(model), config, std::move(store)), std::bad_alloc);
    fail_foreign_allocation(false);
    EXPECT_EQ(controls.use_count(), 1);
    EXPECT_TRUE(*destroyed);

    // Nothing was left behind: the next engine runs.
    engine_rig rig(setup);
    auto log = submit(*rig.eng, make_request({1, 2, 3}, 2));
    ASSERT_TRUE(log->wait_for_end());
    EXPECT_TRUE(log->result()->has_value());
}

TEST(EngineSubmit, AFailedSpawnThrowsAndReportsNothing) {
    engine_rig rig;
    // Fail the first, second, ... allocation of submit in turn until one
    // submit goes through: every failing one throws bad_alloc and leaves its
    // callbacks destroyed without a call.
    int failures = 0;
    std::shared_ptr<callback_log> accepted;
    for (int n = 1; n < 20 && !accepted; ++n) {
        SCOPED_TRACE(n);
        request req = make_request({1, 2, 3}, 2, static_cast<std::uint64_t>(n));
        auto [callbacks, log] = recorder();
        fail_allocation_in(n);
        try {
            rig.eng->submit(std::move(req), std::move(callbacks));
            fail_allocation_in(0);
            accepted = log;
        } catch (const std::bad_alloc&) {
            fail_allocation_in(0);
            ++failures;
            EXPECT_TRUE(log->events().empty());
            EXPECT_TRUE(log->destroyed());
        }
    }
    ASSERT_TRUE(accepted);
    EXPECT_GE(failures, 2) << "both the coroutine frame and the spawn allocate";
    ASSERT_TRUE(accepted->wait_for_end());
    EXPECT_EQ(accepted->end_count(), 1);
    EXPECT_TRUE(accepted->result()->has_value());
    EXPECT_EQ(accepted->tokens().size(), 2u);
    rig.eng.reset();
    EXPECT_EQ(accepted->end_count(), 1);
}

}  // namespace
}  // namespace vantorel::testing
