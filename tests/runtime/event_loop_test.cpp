#include <vantorel/event_loop.h>

#include <gtest/gtest.h>

using namespace vantorel;

namespace {
task<int> answer() { co_return 42; }
task<void> root(int& out, event_loop& loop) {
    out = co_await answer();
    loop.stop();
}
}  // namespace

TEST(EventLoop, Smoke) {
    int out = 0;
    event_loop loop;
    loop.spawn(root(out, loop));
    EXPECT_FALSE(loop.run());
    EXPECT_EQ(out, 42);
}
