/*
 * Declares the renderer fake. Interface getters return fields a test sets, commands are recorded,
 * and the device state and task manager are concrete fakes created with each renderer. state() and
 * taskManager() hand out those fakes through the base types. fakeState() and fakeTaskManager()
 * give the test the same objects with their fake types, for inspection.
 */
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "fakes/CallLog.h"
#include "fakes/FakeRendererDeviceState.h"
#include "fakes/FakeTaskManager.h"

namespace orv::fakes {

// A renderer whose fields the test sets; commands are recorded. setVolume queues a volume
// task on its task manager, as the real renderer does.
class FakeMediaRenderer final : public OVLMediaRenderer {
public:
    // Defaults let a test build a renderer with no arguments.
    explicit FakeMediaRenderer(std::string uuid = "fake-uuid", std::string friendlyName = "Fake Renderer");

    std::string uuid() const override;
    std::string friendlyName() const override;
    std::shared_ptr<OVLRendererDevice> rendererDevice() const override;
    std::shared_ptr<OVLMediaPlayList> playlist() const override;
    // Read without the lock, because the pointer is set at construction and never reassigned.
    std::shared_ptr<OVLRendererDeviceState> state() const override { return state_; }
    std::shared_ptr<OVLMediaItem> currentMediaItem() const override;
    std::string lastRequestedURI() const override;
    std::shared_ptr<OVLMediaItem> lastRequestedMediaItem() const override;
    std::shared_ptr<OVLTaskManager> taskManager() const override { return taskManager_; }

    float volume() const override;
    void setVolume(float volume) override;
    // Mute is read from the Observable rather than under mutex_.
    bool mute() const override { return mute_.get(); }
    [[nodiscard]] MuteSubscription observeMute(std::function<void(const bool&)> observer) override;

    void setStopRetry(bool stopRetry) override;
    void setRetryFlag(bool retry) override;
    bool isWorkaroundEnabled(const std::string& name) const override;
    void playlistItemReady(const std::shared_ptr<OVLMediaItem>& item, bool ok) override;
    void forwardErrorToEnclosingApp(int errorCode) override;

    // Test controls.
    void setFriendlyName(std::string name);
    void setRendererDevice(std::shared_ptr<OVLRendererDevice> device);
    void setPlaylist(std::shared_ptr<OVLMediaPlayList> playlist) override;
    void initRenderer(bool silent) override { record(silent ? "initRenderer silent" : "initRenderer"); }
    void finish() override;
    bool finishing() const override;
    void setCurrentMediaItem(std::shared_ptr<OVLMediaItem> item);
    void setLastRequestedURI(std::string uri);
    void setMute(bool mute) { mute_.set(mute); }  // observers hear only of changes
    void enableWorkaround(std::string name);
    bool stopRetry() const;
    bool retryFlag() const;
    std::vector<std::string> calls() const;
    // Returns a reference to the member, valid while this renderer lives.
    const std::shared_ptr<FakeRendererDeviceState>& fakeState() const { return state_; }
    const std::shared_ptr<FakeTaskManager>& fakeTaskManager() const { return taskManager_; }

private:
    void record(std::string call);

    mutable std::mutex mutex_;
    std::string uuid_;
    std::string friendlyName_;
    std::shared_ptr<OVLRendererDevice> device_;
    std::shared_ptr<OVLMediaPlayList> playlist_;
    std::shared_ptr<OVLMediaItem> currentMediaItem_;
    std::shared_ptr<OVLMediaItem> lastRequestedMediaItem_;
    std::string lastRequestedURI_;
    // Starts at 0 until setVolume is called.
    float volume_ = 0;
    bool stopRetry_ = false;
    bool retryFlag_ = false;
    bool finishing_ = false;
    std::set<std::string> workarounds_;
    CallLog log_;
    // Starts unmuted, so setMute(false) on a new renderer notifies nobody.
    platform::Observable<bool> mute_{false};
    // One state and one task manager per renderer, created with it.
    std::shared_ptr<FakeRendererDeviceState> state_ = std::make_shared<FakeRendererDeviceState>();
    std::shared_ptr<FakeTaskManager> taskManager_ = std::make_shared<FakeTaskManager>();
};

}  // namespace orv::fakes
