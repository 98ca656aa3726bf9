#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/QtRunLoop.h"
#include "platform/SerialQueue.h"

#include <QCoreApplication>
#include <algorithm>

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
    std::promise<void> drained;
    std::atomic<int> ran{0};
    auto* raw = queue.get();
    raw->async([&ran, q = std::move(queue)]() mutable {
        ++ran;
        q.reset();  // destroys the SerialQueue on its own thread
    });
    // Posted before the release ran? Not guaranteed, so only check the first task and that
    // the process survives the detached drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ran.load(), 1);
}

// Connections arm a long time-out for every read and cancel it a moment later; a cancelled
// timer has to give back its task (and what the task holds) at once, not when it would
// have fired, or memory grows with every request.
TEST(RunLoop, CancelReleasesTheTaskAtOnceOnEveryLoopKind) {
    static int argc = 1;
    static char name[] = "runloop-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    ManualRunLoop manual;
    SerialQueue serial("test.release");
    AsioRunLoop asio("test.release");
    asio.start();
    QtRunLoop qt;
    struct Kind {
        const char* name;
        RunLoop* loop;
        std::function<void()> pump;
    };
    const Kind kinds[] = {
        {"manual", &manual, [&] { manual.runUntilIdle(); }},
        {"serial", &serial, [] {}},
        {"asio", &asio, [] {}},
        {"qt", &qt, [] { QCoreApplication::sendPostedEvents(); QCoreApplication::processEvents(); }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::vector<std::weak_ptr<int>> held;
        std::atomic<int> fired{0};
        for (int i = 0; i < 100; ++i) {
            auto payload = std::make_shared<int>(i);
            held.push_back(payload);
            TimerHandle once = k.loop->scheduleAfter(1h, [payload, &fired] { ++fired; });
            TimerHandle repeating = k.loop->scheduleRepeating(1h, [payload, &fired] { ++fired; });
            once.cancel();
            repeating.cancel();
            EXPECT_FALSE(once.isValid());
        }
        auto allFreed = [&] {
            return std::all_of(held.begin(), held.end(), [](const auto& w) { return w.expired(); });
        };
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!allFreed() && std::chrono::steady_clock::now() < end) {
            k.pump();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(allFreed());
        EXPECT_EQ(fired.load(), 0);
    }
    EXPECT_EQ(manual.pendingCount(), 0u);
    // A handle may outlive its loop.
    TimerHandle late;
    {
        ManualRunLoop shortLived;
        late = shortLived.scheduleAfter(1s, [] {});
    }
    late.cancel();
    asio.stop();
}
