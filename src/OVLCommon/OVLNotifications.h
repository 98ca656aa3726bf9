#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "platform/NotificationCenter.h"
#include "platform/NotificationQueue.h"
#include "platform/RunLoop.h"

namespace orv {

// The SDK's internal broadcasts; each name's value is its own name.
inline constexpr char OVL_DEVICE_CHANGED[] = "OVL_DEVICE_CHANGED";
inline constexpr char OVL_RENDERER_DEVICES_CHANGED[] = "OVL_RENDERER_DEVICES_CHANGED";
inline constexpr char OVL_DEVICE_STATE_CHANGED[] = "OVL_DEVICE_STATE_CHANGED";
inline constexpr char OVL_DEVICE_STATE_RENDERING_CONTROL_CHANGED[] = "OVL_DEVICE_STATE_RENDERING_CONTROL_CHANGED";
inline constexpr char OVL_MEDIA_ITEM_PLAYBACK_STARTED[] = "OVL_MEDIA_ITEM_PLAYBACK_STARTED";
inline constexpr char OVL_MEDIA_RENDERER_BUFFERING_CHANGED[] = "OVL_MEDIA_RENDERER_BUFFERING_CHANGED";
inline constexpr char OVL_SET_RENDERER_PLAYLIST[] = "OVL_SET_RENDERER_PLAYLIST";
inline constexpr char OVL_PROXY_CONNECTION_STARTED_NOTIFICATION[] = "OVL_PROXY_CONNECTION_STARTED_NOTIFICATION";
// User-info key of OVL_PROXY_CONNECTION_STARTED_NOTIFICATION: the relayed URL the receiver asked for.
inline constexpr char OVLProxyConnectionURLKey[] = "proxyConnectionURL";
// Posted on the default centre, without an object, by the renderers and our HTTP server
// when playback of content ends.
inline constexpr char OVLDidStopPlayingContent[] = "OVLDidStopPlayingContent";
// The application-facing start and end of playback, posted by the renderers.
inline constexpr char OrvanellePlaybackStarted[] = "OrvanellePlaybackStarted";
inline constexpr char OrvanelleDidStopPlayingContent[] = "OrvanelleDidStopPlayingContent";
// A receiver refused us; posted by the playback tasks and the families, with the device.
inline constexpr char RendererUnauthorizedDeviceNotification[] = "RendererUnauthorizedDeviceNotification";
inline constexpr char OVLDidStartNetworkActivityNotification[] = "OVLDidStartNetworkActivityNotification";
inline constexpr char OVLDidStopNetworkActivityNotification[] = "OVLDidStopNetworkActivityNotification";

// The one gateway for the SDK's internal broadcasts. Posts go to the main loop's
// notification queue, coalesced by name, so observers always run on the main loop and a
// burst of one name collapses into one delivery. Callable from any thread.
class OVLNotifications {
public:
    static constexpr char kPostingStyleKey[] = "postingStyle";

    OVLNotifications(platform::RunLoop& mainLoop, platform::NotificationCenter& center);
    OVLNotifications(const OVLNotifications&) = delete;
    OVLNotifications& operator=(const OVLNotifications&) = delete;

    // Never delivers before returning, not even on the main loop. Without "post now" the
    // notification waits until the main loop has done the work already posted to it, and a
    // later post of the same name (any object) replaces it; "post now" delivers as soon as
    // the main loop takes it, dropping a waiting post of the same name.
    void Post(const std::string& name);
    template <class T>
    void Post(const std::string& name, std::shared_ptr<T> object, bool postNow = false,
              platform::ValueDictionary userInfo = {}) {
        userInfo.set(kPostingStyleKey, postNow);
        postOnMainLoop(platform::Notification::with(name, std::move(object), std::move(userInfo)));
    }
    void Post(const std::string& name, std::nullptr_t, bool postNow = false,
              platform::ValueDictionary userInfo = {});
    // Same name, object and user info, posted as soon as possible.
    void PostNotification(const platform::Notification& notification);

    // Registers `observer` for `name` from any sender, calling `selector` (by default its
    // didReceiveNotification). The observer is held weakly: one that dies is no longer
    // called. Registration and removal take effect before these return.
    template <class T>
    void RegisterObserver(const std::shared_ptr<T>& observer, const std::string& name) {
        RegisterObserver(observer, name, &T::didReceiveNotification);
    }
    template <class T, class Method>
    void RegisterObserver(const std::shared_ptr<T>& observer, const std::string& name, Method selector) {
        if (!observer) return;
        T* raw = observer.get();
        registerObserver(keyOf(raw), std::shared_ptr<const void>(observer), name,
                         [raw, selector](const platform::Notification& n) { (raw->*selector)(n); });
    }
    // Removes the observer for every name, or for one name.
    template <class T>
    void UnregisterObserver(const T* observer) {
        if (observer) unregisterObserver(keyOf(observer));
    }
    template <class T>
    void UnregisterObserver(const T* observer, const std::string& name) {
        if (observer) unregisterObserverWithName(keyOf(observer), name);
    }

private:
    // Identity of an observer for removal: its most derived object, so that a base or a
    // derived pointer to the same observer names the same registrations.
    template <class T>
    static const void* keyOf(const T* p) {
        if constexpr (std::is_polymorphic_v<T>) return dynamic_cast<const void*>(p);
        else return static_cast<const void*>(p);
    }

    // The main-loop half of a post.
    static void post(platform::NotificationQueue& queue, const platform::Notification& notification);
    void postOnMainLoop(platform::Notification notification);
    void registerObserver(const void* key, std::weak_ptr<const void> alive, const std::string& name,
                          platform::NotificationCenter::Observer observer);
    void unregisterObserver(const void* key);
    void unregisterObserverWithName(const void* key, const std::string& name);

    platform::RunLoop& mainLoop_;
    platform::NotificationCenter& center_;
    // Used only on the main loop; shared with the hops posted there, which may outlive us.
    std::shared_ptr<platform::NotificationQueue> queue_;
};

}  // namespace orv
