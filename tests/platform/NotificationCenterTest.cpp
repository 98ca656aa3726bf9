/*
 * Tests a notification center and an Observable value. Observers register with a name, where empty
 * means every name, and an object, where null means any object, and are called synchronously on
 * the posting thread in registration order. Removal is either by resetting a Subscription token or
 * by calling removeObserver with an owner key, and a registration whose owner has died is dropped
 * at the next post. Removal from another thread waits for a call in progress, but a reset made
 * inside that call does not, and no lock is held while an observer runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/NotificationCenter.h"
#include "platform/Observable.h"

using namespace orv::platform;

TEST(NotificationCenter, FiltersByNameAndObject) {
    NotificationCenter center;
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    std::vector<std::string> seen;
    auto t1 = center.addObserver("N", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });
    auto t2 = center.addObserver("N", a.get(), [&](const Notification&) { seen.push_back("a"); });
    auto t3 = center.addObserver("", nullptr, [&](const Notification& n) { seen.push_back("all:" + n.name); });
    center.post("N", b);
    center.post("N", a, {{"k", 1}});
    center.post("M");
    // Posting with b skips the observer bound to a; posting with a reaches all three in
    // registration order; "M" reaches only the empty-name observer.
    EXPECT_EQ(seen, (std::vector<std::string>{"any:N", "all:N", "any:N", "a", "all:N", "all:M"}));
}

// Two posters under one name with objects of different types: an observer asking for one
// type must get nothing from the other, never the other's object reinterpreted.
TEST(NotificationCenter, ObjectAsAnswersOnlyForTheTypeTheObjectWasPostedAs) {
    struct Renderer { std::string name = "tv"; };
    struct State { int code = 7; };
    struct Case {
        const char* what;
        std::function<void(NotificationCenter&)> post;
        bool renderer;
        bool state;
    };
    // A shared_ptr<void> loses the posted type, so objectAs answers null for both types;
    // Notification::with keeps the type through a copy.
    const std::vector<Case> cases = {
        {"renderer", [](NotificationCenter& c) { c.post("N", std::make_shared<Renderer>()); }, true, false},
        {"state", [](NotificationCenter& c) { c.post("N", std::make_shared<State>()); }, false, true},
        {"untyped", [](NotificationCenter& c) { c.post("N", std::shared_ptr<void>(std::make_shared<Renderer>())); },
         false, false},
        {"no object", [](NotificationCenter& c) { c.post("N"); }, false, false},
        {"through a copy", [](NotificationCenter& c) { c.post(Notification::with("N", std::make_shared<State>())); },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotificationCenter center;
        std::shared_ptr<Renderer> renderer;
        std::shared_ptr<State> state;
        auto token = center.addObserver("N", nullptr, [&](const Notification& n) {
            renderer = n.objectAs<Renderer>();
            state = n.objectAs<State>();
        });
        c.post(center);
        EXPECT_EQ(renderer != nullptr, c.renderer);
        EXPECT_EQ(state != nullptr, c.state);
        if (renderer) {
            EXPECT_EQ(renderer->name, "tv");
        }
        if (state) {
            EXPECT_EQ(state->code, 7);
        }
    }
}

TEST(NotificationCenter, DeadTokenStopsDeliveryEvenFromInsideACall) {
    NotificationCenter center;
    int count = 0;
    NotificationCenter::Subscription token;
    token = center.addObserver("N", nullptr, [&](const Notification&) {
        ++count;
        // Resetting the token from inside its own call makes the second post deliver nothing.
        token.reset();  // removing itself while being called must not deadlock
    });
    center.post("N");
    center.post("N");
    EXPECT_EQ(count, 1);
    // The reset registration is removed from the center, not merely skipped.
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenter, DeliversOnThePostingThread) {
    NotificationCenter center;
    std::thread::id deliveredOn;
    auto token = center.addObserver("N", nullptr, [&](const Notification&) { deliveredOn = std::this_thread::get_id(); });
    std::thread::id poster;
    std::thread t([&] {
        poster = std::this_thread::get_id();
        center.post("N");
    });
    t.join();
    EXPECT_EQ(deliveredOn, poster);
}

TEST(Observable, WithNoticeOnlyOnChangeAlwaysOnEverySet) {
    Observable<int> value(0);
    std::vector<int> seen;
    auto sub = value.subscribe([&](const int& v) { seen.push_back(v); });
    // set returns whether the value changed and notifies only then, so setting the current 0 or 3
    // again is silent while setAlways notifies even with an equal value.
    EXPECT_FALSE(value.set(0));
    EXPECT_TRUE(value.set(3));
    EXPECT_FALSE(value.set(3));
    value.setAlways(3);
    EXPECT_EQ(seen, (std::vector<int>{3, 3}));
    sub.reset();
    value.set(4);
    // After the subscription is reset the value still updates, but the callback is no longer
    // called.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(value.get(), 4);
}

TEST(NotificationCenterOwners, RemovesByOwnerAndName) {
    NotificationCenter center;
    auto owner = std::make_shared<int>(0);
    std::vector<std::string> seen;
    // The first argument is the owner key used for removal; the shared_ptr lets the center see
    // when the owner has died.
    center.addObserver(owner.get(), owner, "A", nullptr,
                       [&](const Notification& n) { seen.push_back(n.name); });
    center.addObserver(owner.get(), owner, "B", nullptr,
                       [&](const Notification& n) { seen.push_back(n.name); });
    center.removeObserver(owner.get(), "A");
    center.post("A");
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string>{"B"}));
    // Without a name, every registration under the owner key is removed.
    center.removeObserver(owner.get());
    center.post("B");
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenterOwners, DeadOwnerIsSkippedAndDropped) {
    NotificationCenter center;
    auto owner = std::make_shared<int>(0);
    int calls = 0;
    center.addObserver(owner.get(), owner, "A", nullptr, [&](const Notification&) { ++calls; });
    EXPECT_EQ(center.observerCount(), 1u);
    owner.reset();
    center.post("A");
    EXPECT_EQ(calls, 0);
    // The dead owner's registration is dropped during the post instead of lingering.
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenterOwners, RemovalWaitsForACallInProgressOnAnotherThread) {
    NotificationCenter center;
    auto owner = std::make_shared<int>(0);
    std::atomic<bool> entered{false}, release{false}, callFinished{false};
    center.addObserver(owner.get(), owner, "A", nullptr, [&](const Notification&) {
        entered = true;
        while (!release) std::this_thread::yield();
        callFinished = true;
    });
    std::thread poster([&] { center.post("A"); });
    while (!entered) std::this_thread::yield();
    std::atomic<bool> finishedAtRemoval{false};
    std::thread remover([&] {
        center.removeObserver(owner.get());
        // Records whether the observer's call had finished by the time removeObserver returned.
        finishedAtRemoval = callFinished.load();
    });
    // The registration is gone once removal reaches its wait for the call in progress.
    while (center.observerCount() != 0) std::this_thread::yield();
    // Release only after the registration has vanished, so removal is already waiting when the
    // call ends.
    release = true;
    remover.join();
    poster.join();
    EXPECT_TRUE(finishedAtRemoval);
}

// No lock is held while an observer runs: an observer may wait for the same notification
// to reach it on another thread, and a token reset waits only for calls of other threads.
TEST(NotificationCenter, AnObserverRunsWithoutALockHeld) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    std::atomic<bool> secondArrived{false};
    NotificationCenter::Subscription token;
    token = center.addObserver("N", nullptr, [&](const Notification&) {
        if (++calls > 1) {
            secondArrived = true;
            return;
        }
        // A second post from another thread while this call is still running reaches the observer;
        // if post held a lock during the call, this loop would spin until the deadline.
        std::thread other([&] { center.post("N"); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!secondArrived && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        other.join();
    });
    std::thread first([&] { center.post("N"); });
    first.join();
    EXPECT_TRUE(secondArrived);
    EXPECT_EQ(calls, 2);

    // A reset waits for a call running on another thread, not for one its own thread runs.
    std::atomic<bool> entered{false}, release{false}, finished{false};
    NotificationCenter::Subscription waiting = center.addObserver("W", nullptr, [&](const Notification&) {
        entered = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    std::thread poster([&] { center.post("W"); });
    while (!entered) std::this_thread::yield();
    std::thread resetter([&] {
        waiting.reset();
        // This reset runs on another thread than the call, so it returns only after the call has
        // finished.
        EXPECT_TRUE(finished);
    });
    while (waiting.isActive()) std::this_thread::yield();
    release = true;
    resetter.join();
    poster.join();
    center.post("W");  // removed: not called again
    EXPECT_TRUE(finished);
}
