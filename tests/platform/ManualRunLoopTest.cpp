/*
 * Tests a run loop whose clock moves only when the test advances it. Timers fire in deadline order
 * with the clock set to each deadline, and a cancelled handle never fires. A repeating timer is
 * rescheduled from the current time after a stall instead of firing the missed intervals. Tasks
 * posted from another thread run only when the loop's driving thread runs it.
 */
#include "platform/ManualRunLoop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace orv::platform;
using namespace std::chrono_literals;

TEST(ManualRunLoop, TimersFireInDeadlineOrderAtTheirOwnTime) {
    ManualRunLoop loop;
    const auto start = loop.clock().now();
    std::vector<std::pair<int, Clock::duration>> fired;
    // The task logs its id with the elapsed time at the moment it runs, which shows that advance
    // sets the clock to each deadline before firing rather than to the end of the advance.
    auto record = [&](int id) { return [&, id] { fired.emplace_back(id, loop.clock().now() - start); }; };
    loop.scheduleAfter(300ms, record(3));
    loop.scheduleAfter(100ms, record(1));
    loop.scheduleAfter(100ms, record(2));  // same deadline: posting order
    loop.advance(250ms);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0], std::make_pair(1, Clock::duration(100ms)));
    EXPECT_EQ(fired[1], std::make_pair(2, Clock::duration(100ms)));
    EXPECT_EQ(loop.clock().now() - start, 250ms);
    loop.advance(50ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[2].second, 300ms);
}

TEST(ManualRunLoop, CancelledTimerNeverFires) {
    ManualRunLoop loop;
    int count = 0;
    TimerHandle h = loop.scheduleAfter(1s, [&] { ++count; });
    EXPECT_TRUE(h.isValid());
    h.cancel();
    EXPECT_FALSE(h.isValid());
    loop.advance(2s);
    EXPECT_EQ(count, 0);
}

TEST(ManualRunLoop, RepeatingTimerFiresEachIntervalAndStopsWhenCancelled) {
    ManualRunLoop loop;
    int count = 0;
    TimerHandle h;
    // The callback cancels its own handle on the third fire, so advancing 10 s gives 3 calls, not
    // 10.
    h = loop.scheduleRepeating(1s, [&] {
        if (++count == 3) h.cancel();
    });
    loop.advance(10s);
    EXPECT_EQ(count, 3);
}

TEST(ManualRunLoop, RepeatingTimerSkipsMissedFiresAfterAStall) {
    ManualRunLoop loop;
    std::vector<Clock::duration> at;
    const auto start = loop.clock().now();
    bool stalled = false;
    loop.scheduleRepeating(100ms, [&] {
        at.push_back(loop.clock().now() - start);
        if (!stalled) {
            stalled = true;
            // Moving the clock from inside the task stands in for a slow task: the clock reads 450
            // ms when it returns.
            loop.manualClock().advance(350ms);  // the task itself took 350 ms
        }
    });
    loop.advance(600ms);
    // Fired at 100 ms, then the stall ran to 450 ms: next fires at 500 and 600, not 200..400.
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[0], 100ms);
    EXPECT_EQ(at[1], 500ms);
    EXPECT_EQ(at[2], 600ms);
}

TEST(ManualRunLoop, PostsFromOtherThreadsRunOnTheDrivingThread) {
    ManualRunLoop loop;
    std::thread::id ranOn;
    std::thread t([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
    t.join();
    // post only queues the task; runUntilIdle runs it on this thread and returns how many tasks
    // ran.
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}
