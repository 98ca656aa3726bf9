#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/SerialQueue.h"

using namespace orv::platform;
using namespace std::chrono_literals;

TEST(ManualRunLoop, TimersFireInDeadlineOrderAtTheirOwnTime) {
    ManualRunLoop loop;
    const auto start = loop.clock().now();
    std::vector<std::pair<int, Clock::duration>> fired;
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
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RunLoop, PostAndWaitRunsInlineOnItsOwnLoop) {
    SerialQueue queue("test.inline");
    std::atomic<int> depth{0};
    queue.sync([&] {
        // A nested sync on the same queue would deadlock if it were queued.
        queue.sync([&] { depth = 2; });
    });
    EXPECT_EQ(depth.load(), 2);
}

TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
    std::vector<int> order;
    std::thread::id first;
    bool sameThread = true;
    {
        SerialQueue queue("test.order");
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                if (i == 0) first = std::this_thread::get_id();
                sameThread = sameThread && std::this_thread::get_id() == first;
                order.push_back(i);
            });
        }
    }  // the destructor drains posted tasks
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(sameThread);
    EXPECT_NE(first, std::this_thread::get_id());
}

TEST(SerialQueue, TimerFiresOnTheQueue) {
    SerialQueue queue("test.timer");
    std::promise<bool> onQueue;
    queue.scheduleAfter(10ms, [&] { onQueue.set_value(queue.isCurrent()); });
    auto f = onQueue.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(AsioRunLoop, ThreadLoopRunsPostsAndTimers) {
    AsioRunLoop loop("test.asio");
    loop.start();
    std::promise<bool> posted, timed;
    loop.post([&] { posted.set_value(loop.isCurrent()); });
    loop.scheduleAfter(5ms, [&] { timed.set_value(RunLoop::current() == &loop); });
    auto p = posted.get_future();
    auto t = timed.get_future();
    ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(t.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(p.get());
    EXPECT_TRUE(t.get());
    EXPECT_FALSE(loop.isCurrent());
    int v = 0;
    loop.postAndWait([&] { v = 7; });
    EXPECT_EQ(v, 7);
    loop.stop();
}

TEST(SerialQueue, QueueReleasedByItsOwnTaskFinishesSafely) {
    // A pipeline stage may drop the last reference to its own queue from a task on it.
    auto queue = std::make_shared<SerialQueue>("test.selfrelease");
    auto released = std::make_shared<std::promise<int>>();
    auto* raw = queue.get();
    raw->async([released, q = std::move(queue)]() mutable {
        q.reset();  // destroys the SerialQueue on its own thread
        released->set_value(1);  // reached only when that returns
    });
    auto done = released->get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), 1);
}
