#include "OVLCommon/OVLNotifications.h"

#include "OVLCommon/OVLLogger.h"
#include "platform/NotificationQueue.h"
#include "platform/RunLoop.h"

namespace orv {

using platform::Notification;
using platform::NotificationCenter;
using platform::NotificationQueue;

void OVLNotifications::Post(const std::string& name) { Post(name, nullptr); }

void OVLNotifications::Post(const std::string& name, std::nullptr_t, bool postNow, platform::ValueDictionary userInfo) {
    userInfo.set(kPostingStyleKey, postNow);
    postOnMainLoop(Notification{name, nullptr, std::move(userInfo)});
}

void OVLNotifications::PostNotification(const Notification& notification) {
    Notification copy = notification;
    copy.userInfo.set(kPostingStyleKey, false);
    postOnMainLoop(std::move(copy));
}

void OVLNotifications::postOnMainLoop(Notification notification) {
    platform::RunLoop* main = platform::RunLoop::mainIfSet();
    if (!main) {
        OVLLogMessage(nullptr, "WARNING: notification " + notification.name + " dropped: no main loop");
        return;
    }
    main->post([n = std::move(notification)] { post(n); });
}

void OVLNotifications::post(const Notification& notification) {
    const bool now = notification.userInfo[kPostingStyleKey].boolValue();
    NotificationQueue::defaultQueue().enqueue(
        notification, now ? NotificationQueue::PostingStyle::Now : NotificationQueue::PostingStyle::AsSoonAsPossible,
        NotificationQueue::kCoalescingOnName);
}

// Registration and removal change the thread-safe centre directly instead of waiting for
// the main loop, so they cannot deadlock on a main loop that waits for the caller.
void OVLNotifications::registerObserver(const void* key, std::weak_ptr<const void> alive, const std::string& name,
                                        NotificationCenter::Observer observer) {
    NotificationCenter::defaultCenter().addObserver(key, std::move(alive), name, nullptr, std::move(observer));
}

void OVLNotifications::unregisterObserver(const void* key) { NotificationCenter::defaultCenter().removeObserver(key); }

void OVLNotifications::unregisterObserverWithName(const void* key, const std::string& name) {
    NotificationCenter::defaultCenter().removeObserver(key, name);
}

}  // namespace orv
