/*
 * Checks that an AsioRunLoop started on its own thread runs posted work and timers there, counts
 * as current only inside them, and finishes postAndWait work before that call returns.
 */
#include "platform/AsioRunLoop.h"
#include "fakes/WaitUntil.h"

#include <gtest/gtest.h>

#include <future>

using namespace orv::platform;
using namespace std::chrono_literals;

TEST(AsioRunLoop, ThreadLoopRunsPostsAndTimers) {
    AsioRunLoop loop("test.asio");
    loop.start();
    std::promise<bool> posted, timed;
    loop.post([&] { posted.set_value(loop.isCurrent()); });
    loop.scheduleAfter(5ms, [&] { timed.set_value(RunLoop::current() == &loop); });
    auto p = posted.get_future();
    auto t = timed.get_future();
    ASSERT_EQ(p.wait_for(orv::fakes::kPatience), std::future_status::ready);
    ASSERT_EQ(t.wait_for(orv::fakes::kPatience), std::future_status::ready);
    EXPECT_TRUE(p.get());
    EXPECT_TRUE(t.get());
    EXPECT_FALSE(loop.isCurrent());
    int v = 0;
    // postAndWait returns only after the closure has run, so v can be read without a future.
    loop.postAndWait([&] { v = 7; });
    EXPECT_EQ(v, 7);
    loop.stop();
}
