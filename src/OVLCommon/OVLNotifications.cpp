/*
 * Every post records its posting style in the user info, hops to the main loop holding only a weak
 * reference to the queue, and there enqueues it with coalescing on name. Registration and removal
 * go straight to the centre.
 */
#include "OVLCommon/OVLNotifications.h"

namespace orv {

using platform::Notification;
using platform::NotificationCenter;
using platform::NotificationQueue;

OVLNotifications::OVLNotifications(platform::RunLoop& mainLoop, NotificationCenter& center)
    : mainLoop_(mainLoop), center_(center), queue_(std::make_shared<NotificationQueue>(mainLoop, center)) {}

void OVLNotifications::Post(const std::string& name) { Post(name, nullptr); }

void OVLNotifications::Post(const std::string& name, std::nullptr_t, bool postNow, platform::ValueDictionary userInfo) {
    // The hop carries only the Notification, so the "post now" choice travels in its user info and
    // is read back in post.
    userInfo.set(kPostingStyleKey, postNow);
    postOnMainLoop(Notification{name, nullptr, std::move(userInfo)});
}

void OVLNotifications::PostNotification(const Notification& notification) {
    // Copied because the argument is const; any posting style the caller set is overwritten, so
    // this path never posts now.
    Notification copy = notification;
    copy.userInfo.set(kPostingStyleKey, false);
    postOnMainLoop(std::move(copy));
}

void OVLNotifications::postOnMainLoop(Notification notification) {
    mainLoop_.post([weak = std::weak_ptr<NotificationQueue>(queue_), n = std::move(notification)] {
        // When the queue is already gone, the weak pointer has expired and the notification is
        // dropped.
        if (auto queue = weak.lock()) post(*queue, n);
    });
}

void OVLNotifications::post(NotificationQueue& queue, const Notification& notification) {
    // Every post path above sets this key before the hop.
    const bool now = notification.userInfo[kPostingStyleKey].boolValue();
    queue.enqueue(
        notification, now ? NotificationQueue::PostingStyle::Now : NotificationQueue::PostingStyle::AsSoonAsPossible,
        NotificationQueue::kCoalescingOnName);
}

// Registration and removal change the thread-safe centre directly instead of waiting for
// the main loop, so they cannot deadlock on a main loop that waits for the caller.
void OVLNotifications::registerObserver(const void* key, std::weak_ptr<const void> alive, const std::string& name,
                                        NotificationCenter::Observer observer) {
    // A null sender filter registers for the name from any sender.
    center_.addObserver(key, std::move(alive), name, nullptr, std::move(observer));
}

void OVLNotifications::unregisterObserver(const void* key) { center_.removeObserver(key); }

void OVLNotifications::unregisterObserverWithName(const void* key, const std::string& name) {
    center_.removeObserver(key, name);
}

}  // namespace orv
