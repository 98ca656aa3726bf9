#pragma once

#include <functional>
#include <memory>
#include <string>

#include "OVLModel/OVLDidlRenderer.h"
#include "platform/Observable.h"

namespace orv {

class OVLRendererDevice;
class OVLMediaItem;
class OVLMediaPlayList;
class OVLRendererDeviceState;
class OVLTaskManager;

// Posted on the default centre, without an object, when playback of content ends.
inline constexpr char OVLDidStopPlayingContent[] = "OVLDidStopPlayingContent";

// The controller of one receiver: its command queue, playlist and polled state.
class OVLMediaRenderer : public OVLDidlRenderer {
public:
    using MuteSubscription = platform::Observable<bool>::Subscription;

    virtual ~OVLMediaRenderer() = default;

    virtual std::string uuid() const = 0;
    virtual std::string friendlyName() const = 0;
    std::shared_ptr<OVLRendererDevice> rendererDevice() const override = 0;
    virtual std::shared_ptr<OVLMediaPlayList> playlist() const = 0;
    virtual void setPlaylist(std::shared_ptr<OVLMediaPlayList> playlist) = 0;
    // Prepares the renderer when its receiver becomes current; silent skips the
    // announcements a user-made choice gets.
    virtual void initRenderer(bool silent) = 0;
    // Ends the renderer's work; it reports back to the registry once it has finished.
    virtual void finish() = 0;
    virtual bool finishing() const = 0;
    virtual std::shared_ptr<OVLRendererDeviceState> state() const = 0;
    virtual std::shared_ptr<OVLMediaItem> currentMediaItem() const = 0;
    virtual std::string lastRequestedURI() const = 0;
    virtual std::shared_ptr<OVLMediaItem> lastRequestedMediaItem() const = 0;
    virtual std::shared_ptr<OVLTaskManager> taskManager() const = 0;

    virtual float volume() const = 0;  // 0 to 1
    // Stores the value and queues a volume task.
    virtual void setVolume(float volume) = 0;
    virtual bool mute() const = 0;
    // Told of every change of `mute`, with the new value.
    [[nodiscard]] virtual MuteSubscription observeMute(std::function<void(const bool&)> observer) = 0;

    virtual void setStopRetry(bool stopRetry) = 0;
    virtual void setRetryFlag(bool retry) = 0;
    // False for names the renderer's workaround table does not hold.
    bool isWorkaroundEnabled(const std::string& name) const override = 0;

    // The playlist's report that an item is ready (called on the caller's thread).
    virtual void playlistItemReady(const std::shared_ptr<OVLMediaItem>& item, bool ok) = 0;
    // Hands a failure code (6 failed to start, 7 failed while playing) to the SDK's delegate.
    virtual void forwardErrorToEnclosingApp(int errorCode) = 0;
};

}  // namespace orv
