/*
 * Tests a queue that holds notifications and later posts them through a center from a run loop,
 * merging waiting ones by name, or by name and object. Each coalescing case enqueues inside a
 * single loop task, runs the loop until idle, and checks the delivery order and that nothing stays
 * pending. The remaining tests check that queued delivery comes after tasks already posted to the
 * loop, and that destroying the queue drops what it held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ManualRunLoop.h"
#include "platform/NotificationQueue.h"

using namespace orv::platform;
using Style = NotificationQueue::PostingStyle;

namespace {

struct Enqueue {
    const char* name;
    int object;  // index into the test's objects; 0 for none
    Style style;
};

struct CoalescingCase {
    const char* description;
    std::vector<Enqueue> enqueues;  // all made in one pass of the loop
    unsigned coalescing;
    std::vector<std::string> delivered;  // "name/object"
};

// A replacement is appended at the end, so "A/1" then "B/1" then "A/2" delivers "B/1" before
// "A/2"; a Now post is delivered at once and removes the waiting one of its name, but one enqueued
// after it still waits.
const CoalescingCase kCoalescingCases[] = {
    {"same name, other objects: the last one waits alone",
     {{"A", 1, Style::AsSoonAsPossible}, {"A", 2, Style::AsSoonAsPossible}},
     NotificationQueue::kCoalescingOnName,
     {"A/2"}},
    {"now drops the waiting one of its name",
     {{"A", 1, Style::AsSoonAsPossible}, {"A", 2, Style::Now}},
     NotificationQueue::kCoalescingOnName,
     {"A/2"}},
    {"now first, then a waiting one",
     {{"A", 1, Style::Now}, {"A", 2, Style::AsSoonAsPossible}},
     NotificationQueue::kCoalescingOnName,
     {"A/1", "A/2"}},
    {"other names are kept, the replacement goes last",
     {{"A", 1, Style::AsSoonAsPossible}, {"B", 1, Style::AsSoonAsPossible}, {"A", 2, Style::AsSoonAsPossible}},
     NotificationQueue::kCoalescingOnName,
     {"B/1", "A/2"}},
    {"by sender: other objects of one name are kept",
     {{"A", 1, Style::AsSoonAsPossible}, {"A", 2, Style::AsSoonAsPossible}, {"A", 1, Style::AsSoonAsPossible}},
     NotificationQueue::kCoalescingOnName | NotificationQueue::kCoalescingOnSender,
     {"A/2", "A/1"}},
    {"no coalescing keeps every one",
     {{"A", 1, Style::AsSoonAsPossible}, {"A", 1, Style::AsSoonAsPossible}},
     NotificationQueue::kNoCoalescing,
     {"A/1", "A/1"}},
};

}  // namespace

TEST(NotificationQueue, CoalescesWaitingNotifications) {
    for (const auto& c : kCoalescingCases) {
        SCOPED_TRACE(c.description);
        ManualRunLoop loop;
        NotificationCenter center;
        NotificationQueue queue(loop, center);
        std::vector<std::shared_ptr<void>> objects = {nullptr, std::make_shared<int>(1), std::make_shared<int>(2)};
        std::vector<std::string> delivered;
        // The delivered object is mapped back to its index by pointer comparison; a null object
        // stays 0.
        auto token = center.addObserver("", nullptr, [&](const Notification& n) {
            int index = 0;
            for (size_t i = 1; i < objects.size(); ++i) {
                if (objects[i] == n.object) index = static_cast<int>(i);
            }
            delivered.push_back(n.name + "/" + std::to_string(index));
        });
        // Every enqueue happens within one loop task, so all of them are waiting together before
        // any delivery runs.
        loop.post([&] {
            for (const auto& e : c.enqueues) queue.enqueue(Notification{e.name, objects[e.object], {}}, e.style, c.coalescing);
        });
        loop.runUntilIdle();
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(queue.pendingCount(), 0u);
    }
}

TEST(NotificationQueue, WaitsForTheWorkAlreadyPosted) {
    ManualRunLoop loop;
    NotificationCenter center;
    NotificationQueue queue(loop, center);
    std::vector<std::string> order;
    auto token = center.addObserver("A", nullptr, [&](const Notification&) { order.push_back("delivered"); });
    loop.post([&] {
        queue.enqueue(Notification{"A", nullptr, {}}, Style::AsSoonAsPossible);
        order.push_back("enqueued");
    });
    // This task is already queued when enqueue runs, so the queue's delivery comes after it.
    loop.post([&] { order.push_back("later task"); });
    loop.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"enqueued", "later task", "delivered"}));
}

TEST(NotificationQueue, DestroyedQueueLeavesNothingToDeliver) {
    ManualRunLoop loop;
    NotificationCenter center;
    int delivered = 0;
    auto token = center.addObserver("A", nullptr, [&](const Notification&) { ++delivered; });
    {
        NotificationQueue queue(loop, center);
        queue.enqueue(Notification{"A", nullptr, {}}, Style::AsSoonAsPossible);
    }
    loop.runUntilIdle();
    EXPECT_EQ(delivered, 0);
}
