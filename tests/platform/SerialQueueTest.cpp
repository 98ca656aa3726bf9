#include "platform/SerialQueue.h"
#include "fakes/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace orv::platform;
using namespace std::chrono_literals;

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
    ASSERT_EQ(f.wait_for(orv::fakes::kPatience), std::future_status::ready);
    EXPECT_TRUE(f.get());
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
