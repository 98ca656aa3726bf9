/*
 * Tests OVLNotifications, a gateway that registers observer objects on a NotificationCenter and
 * delivers posts by hopping to a main loop. The case table shows a later as-soon-as-possible post
 * of a name replacing the pending one, a post-now dropping a pending post of its name, and posts
 * of different names all arriving. Recorder captures each delivery and the thread it ran on. Most
 * tests deliver by running a ManualRunLoop until idle; one uses two real loops to check
 * registration from a thread the main loop waits on.
 */
#include "OVLCommon/OVLNotifications.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"

using namespace orv;
using orv::platform::Notification;

namespace {

// Records the name with a prefix naming which handler ran, along with the thread and the notice
// itself.
class Recorder {
public:
    virtual ~Recorder() = default;
    // The handler used when RegisterObserver is given no method.
    void didReceiveNotification(const Notification& n) { record("default:" + n.name, n); }
    void onOther(const Notification& n) { record("other:" + n.name, n); }

    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    std::vector<Notification> notifications;

private:
    void record(std::string what, const Notification& n) {
        seen.push_back(std::move(what));
        threads.push_back(std::this_thread::get_id());
        notifications.push_back(n);
    }
};

class OVLNotificationsTest : public ::testing::Test {
protected:
    platform::ManualRunLoop main_;
    platform::NotificationCenter center_;
    OVLNotifications notifications_{main_, center_};
};

struct PostCase {
    const char* description;
    bool fromOtherThread;
    // The object index picks from the test's objects list, where 0 is null.
    std::vector<std::tuple<const char*, int, bool>> posts;  // name, object index, post now
    std::vector<std::string> delivered;                     // "name/object"
};

// Trace: two queued posts of one name leave only the later object; a post-now after a queued one
// delivers only itself; a post-now followed by a queued post delivers both, in that order.
const PostCase kPostCases[] = {
    {"two as-soon-as-possible posts of one name, other objects", false,
     {{OVL_RENDERER_DEVICES_CHANGED, 1, false}, {OVL_RENDERER_DEVICES_CHANGED, 2, false}},
     {"OVL_RENDERER_DEVICES_CHANGED/2"}},
    {"post now drops the waiting post of its name", false,
     {{OVL_DEVICE_STATE_CHANGED, 1, false}, {OVL_DEVICE_STATE_CHANGED, 2, true}},
     {"OVL_DEVICE_STATE_CHANGED/2"}},
    {"post now, then as soon as possible", false,
     {{OVL_DEVICE_STATE_CHANGED, 1, true}, {OVL_DEVICE_STATE_CHANGED, 2, false}},
     {"OVL_DEVICE_STATE_CHANGED/1", "OVL_DEVICE_STATE_CHANGED/2"}},
    {"different names both arrive", false,
     {{OVL_DEVICE_CHANGED, 1, false}, {OVL_RENDERER_DEVICES_CHANGED, 1, false}},
     {"OVL_DEVICE_CHANGED/1", "OVL_RENDERER_DEVICES_CHANGED/1"}},
    {"posts from another thread still coalesce", true,
     {{OVL_RENDERER_DEVICES_CHANGED, 1, false}, {OVL_RENDERER_DEVICES_CHANGED, 2, false}},
     {"OVL_RENDERER_DEVICES_CHANGED/2"}},
};

}  // namespace

TEST_F(OVLNotificationsTest, CoalescesByNameAndDeliversOnTheMainLoop) {
    for (const auto& c : kPostCases) {
        SCOPED_TRACE(c.description);
        auto recorder = std::make_shared<Recorder>();
        // Index 0 is null, and 1 and 2 are distinct objects whose identity maps deliveries back to
        // indices.
        std::vector<std::shared_ptr<void>> objects = {nullptr, std::make_shared<int>(1), std::make_shared<int>(2)};
        for (const char* name : {OVL_RENDERER_DEVICES_CHANGED, OVL_DEVICE_STATE_CHANGED, OVL_DEVICE_CHANGED}) {
            notifications_.RegisterObserver(recorder, name);
        }
        auto postAll = [&] {
            for (const auto& [name, object, now] : c.posts) notifications_.Post(name, objects[object], now);
        };
        // The thread is joined first, so every post is queued before the loop runs.
        if (c.fromOtherThread) std::thread(postAll).join();
        else postAll();

        main_.runUntilIdle();
        std::vector<std::string> delivered;
        for (const auto& n : recorder->notifications) {
            int index = 0;
            // Starts at 1, so a null or unknown object maps to 0.
            for (size_t i = 1; i < objects.size(); ++i) {
                if (objects[i] == n.object) index = static_cast<int>(i);
            }
            delivered.push_back(n.name + "/" + std::to_string(index));
        }
        EXPECT_EQ(delivered, c.delivered);
        // The test thread runs main_, so deliveries must happen on it.
        for (auto id : recorder->threads) EXPECT_EQ(id, std::this_thread::get_id());  // the main loop's thread
        // Unregistered so that the next case's fresh recorder is the only one registered.
        notifications_.UnregisterObserver(recorder.get());
    }
}

TEST_F(OVLNotificationsTest, NothingIsDeliveredBeforePostReturnsEvenOnTheMainLoop) {
    auto recorder = std::make_shared<Recorder>();
    notifications_.RegisterObserver(recorder, OVL_DEVICE_STATE_CHANGED);
    ASSERT_TRUE(main_.isCurrent());
    // Even a post-now made on the main loop's own thread is queued rather than delivered inside
    // Post.
    notifications_.Post(OVL_DEVICE_STATE_CHANGED, nullptr, true);
    EXPECT_TRUE(recorder->seen.empty());
    main_.runUntilIdle();
    EXPECT_EQ(recorder->seen, (std::vector<std::string>{"default:OVL_DEVICE_STATE_CHANGED"}));
    // A post-now carries kPostingStyleKey set to true.
    EXPECT_TRUE(recorder->notifications[0].userInfo[OVLNotifications::kPostingStyleKey].boolValue());
}

TEST_F(OVLNotificationsTest, UnregisteredAndDeadObserversHearNothing) {
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    auto dead = std::make_shared<Recorder>();
    for (const char* name : {OVL_DEVICE_CHANGED, OVL_SET_RENDERER_PLAYLIST}) {
        notifications_.RegisterObserver(a, name);
        // b uses onOther, so its entries start with "other:".
        notifications_.RegisterObserver(b, name, &Recorder::onOther);
        notifications_.RegisterObserver(dead, name);
    }
    notifications_.Post(OVL_DEVICE_CHANGED);
    notifications_.Post(OVL_SET_RENDERER_PLAYLIST);
    notifications_.UnregisterObserver(a.get());                              // every name
    notifications_.UnregisterObserver(b.get(), OVL_SET_RENDERER_PLAYLIST);  // that name only
    std::weak_ptr<Recorder> weakDead = dead;
    // The gateway keeps no strong reference: with its last owner gone the recorder dies and hears
    // nothing.
    dead.reset();
    main_.runUntilIdle();
    EXPECT_TRUE(a->seen.empty());
    EXPECT_EQ(b->seen, (std::vector<std::string>{"other:OVL_DEVICE_CHANGED"}));
    EXPECT_TRUE(weakDead.expired());
    // Only b's registration for OVL_DEVICE_CHANGED remains on the centre.
    EXPECT_EQ(center_.observerCount(), 1u);
}

TEST_F(OVLNotificationsTest, PostNotificationKeepsUserInfoAndWaitsLikeAnyPost) {
    auto recorder = std::make_shared<Recorder>();
    notifications_.RegisterObserver(recorder, OVL_DEVICE_CHANGED);
    // Setting kPostingStyleKey in userInfo does not make this a post-now: the next Post still
    // replaces it.
    notifications_.PostNotification(
        Notification{OVL_DEVICE_CHANGED, nullptr, {{"k", 1}, {OVLNotifications::kPostingStyleKey, true}}});
    notifications_.Post(OVL_DEVICE_CHANGED);
    main_.runUntilIdle();
    ASSERT_EQ(recorder->notifications.size(), 1u);  // the second replaced the first
    notifications_.PostNotification(Notification{OVL_DEVICE_CHANGED, nullptr, {{"k", 1}}});
    main_.runUntilIdle();
    ASSERT_EQ(recorder->notifications.size(), 2u);
    EXPECT_EQ(recorder->notifications[1].userInfo["k"].integerValue(), 1);
    // userInfo is delivered as given, and without the key the style reads false.
    EXPECT_FALSE(recorder->notifications[1].userInfo[OVLNotifications::kPostingStyleKey].boolValue());
}

TEST_F(OVLNotificationsTest, RegisteringFromAThreadTheMainLoopWaitsForDoesNotDeadlock) {
    // Two real loops run on their own threads, so the waits below actually block.
    platform::AsioRunLoop main("main");
    platform::AsioRunLoop worker("worker");
    main.start();
    worker.start();
    OVLNotifications gateway(main, center_);
    auto recorder = std::make_shared<Recorder>();

    std::promise<void> done;
    // On the main loop: register there, wait on itself, then block on the worker, which registers
    // and unregisters while the main loop can run no other task.
    main.post([&] {
        gateway.RegisterObserver(recorder, OVL_DEVICE_CHANGED);  // on the main loop itself
        main.postAndWait([] {});
        worker.postAndWait([&] {  // the main loop waits for the worker
            gateway.RegisterObserver(recorder, OVL_SET_RENDERER_PLAYLIST);
            gateway.UnregisterObserver(recorder.get(), OVL_DEVICE_CHANGED);
        });
        done.set_value();
    });
    // A deadlocked loop can't be stopped, so the process exits rather than hang at teardown.
    if (done.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "registration deadlocked";
        std::_Exit(1);
    }
    std::promise<void> delivered;
    // This observer tells the test when the later post has been delivered.
    auto token = center_.addObserver(
        OVL_SET_RENDERER_PLAYLIST, nullptr, [&](const Notification&) { delivered.set_value(); });
    // OVL_DEVICE_CHANGED was unregistered on the worker, so only the playlist post should reach
    // the recorder.
    gateway.Post(OVL_DEVICE_CHANGED);
    gateway.Post(OVL_SET_RENDERER_PLAYLIST);
    ASSERT_EQ(delivered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Drains the main loop so that the recorder's callback has finished before it is read.
    main.postAndWait([] {});
    token.reset();
    main.stop();
    worker.stop();
    EXPECT_EQ(recorder->seen, (std::vector<std::string>{"default:OVL_SET_RENDERER_PLAYLIST"}));
    // Deliveries ran on the main loop's thread, not the test's.
    for (auto id : recorder->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(OVLNotificationsTest, HopsOutlivingTheGatewayDeliverNothing) {
    auto recorder = std::make_shared<Recorder>();
    {
        OVLNotifications gone(main_, center_);
        gone.RegisterObserver(recorder, OVL_DEVICE_CHANGED);
        gone.Post(OVL_DEVICE_CHANGED);
        // Both posts are still queued when the gateway is destroyed.
        gone.Post(OVL_DEVICE_STATE_CHANGED, nullptr, true);
    }
    // Running the queued hops after the gateway is gone delivers nothing.
    main_.runUntilIdle();
    EXPECT_TRUE(recorder->seen.empty());
}
