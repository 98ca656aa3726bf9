/*
 * Implements the renderer fake's accessors as plain reads and writes of fields under one mutex, so
 * the code under test and the test can touch them from different threads. Interface commands such
 * as setVolume, setStopRetry and setRetryFlag store their value and append a formatted line to the
 * CallLog. The test-only setters store their value silently. Mute is kept in an Observable outside
 * mutex_ and is only subscribed to here.
 */
#include "fakes/FakeMediaRenderer.h"

#include <fmt/format.h>

namespace orv::fakes {

FakeMediaRenderer::FakeMediaRenderer(std::string uuid, std::string friendlyName)
    : uuid_(std::move(uuid)), friendlyName_(std::move(friendlyName)) {}

std::string FakeMediaRenderer::uuid() const {
    std::lock_guard lock(mutex_);
    return uuid_;
}

std::string FakeMediaRenderer::friendlyName() const {
    std::lock_guard lock(mutex_);
    return friendlyName_;
}

std::shared_ptr<OVLRendererDevice> FakeMediaRenderer::rendererDevice() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::shared_ptr<OVLMediaPlayList> FakeMediaRenderer::playlist() const {
    std::lock_guard lock(mutex_);
    return playlist_;
}

std::shared_ptr<OVLMediaItem> FakeMediaRenderer::currentMediaItem() const {
    std::lock_guard lock(mutex_);
    return currentMediaItem_;
}

std::string FakeMediaRenderer::lastRequestedURI() const {
    std::lock_guard lock(mutex_);
    return lastRequestedURI_;
}

std::shared_ptr<OVLMediaItem> FakeMediaRenderer::lastRequestedMediaItem() const {
    std::lock_guard lock(mutex_);
    return lastRequestedMediaItem_;
}

float FakeMediaRenderer::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

void FakeMediaRenderer::setVolume(float volume) {
    {
        std::lock_guard lock(mutex_);
        volume_ = volume;
    }
    // Recorded and forwarded after the lock is released. For example, setVolume(0.25) records
    // "setVolume 0.25" and then calls addChangeVolumeTask(0.25) on the fake task manager.
    record(fmt::format("setVolume {}", volume));
    taskManager_->addChangeVolumeTask(volume);
}

OVLMediaRenderer::MuteSubscription FakeMediaRenderer::observeMute(std::function<void(const bool&)> observer) {
    return mute_.subscribe(std::move(observer));
}

void FakeMediaRenderer::setStopRetry(bool stopRetry) {
    {
        std::lock_guard lock(mutex_);
        stopRetry_ = stopRetry;
    }
    // fmt prints the flag as true or false, e.g. "setStopRetry true".
    record(fmt::format("setStopRetry {}", stopRetry));
}

void FakeMediaRenderer::setRetryFlag(bool retry) {
    {
        std::lock_guard lock(mutex_);
        retryFlag_ = retry;
    }
    record(fmt::format("setRetryFlag {}", retry));
}

bool FakeMediaRenderer::isWorkaroundEnabled(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // A workaround counts as enabled only if its exact name was passed to enableWorkaround.
    return workarounds_.count(name) > 0;
}

void FakeMediaRenderer::playlistItemReady(const std::shared_ptr<OVLMediaItem>& item, bool ok) {
    // Only the ok flag and whether an item was passed are recorded.
    record(fmt::format("playlistItemReady {} {}", item ? "item" : "null", ok));
}

void FakeMediaRenderer::forwardErrorToEnclosingApp(int errorCode) {
    record(fmt::format("forwardErrorToEnclosingApp {}", errorCode));
}

void FakeMediaRenderer::setFriendlyName(std::string name) {
    std::lock_guard lock(mutex_);
    // Not recorded, unlike the interface commands.
    friendlyName_ = std::move(name);
}

void FakeMediaRenderer::setRendererDevice(std::shared_ptr<OVLRendererDevice> device) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
}

void FakeMediaRenderer::setPlaylist(std::shared_ptr<OVLMediaPlayList> playlist) {
    std::lock_guard lock(mutex_);
    playlist_ = std::move(playlist);
}

void FakeMediaRenderer::setCurrentMediaItem(std::shared_ptr<OVLMediaItem> item) {
    std::lock_guard lock(mutex_);
    currentMediaItem_ = std::move(item);
}

void FakeMediaRenderer::setLastRequestedURI(std::string uri) {
    std::lock_guard lock(mutex_);
    lastRequestedURI_ = std::move(uri);
}

void FakeMediaRenderer::enableWorkaround(std::string name) {
    std::lock_guard lock(mutex_);
    // Enabling a name twice has no further effect, since the set keeps one copy.
    workarounds_.insert(std::move(name));
}

bool FakeMediaRenderer::stopRetry() const {
    std::lock_guard lock(mutex_);
    return stopRetry_;
}

bool FakeMediaRenderer::retryFlag() const {
    std::lock_guard lock(mutex_);
    return retryFlag_;
}

std::vector<std::string> FakeMediaRenderer::calls() const { return log_.calls(); }

void FakeMediaRenderer::record(std::string call) { log_.add(std::move(call)); }

void FakeMediaRenderer::finish() {
    {
        std::lock_guard lock(mutex_);
        // The flag is never cleared, so finishing() stays true for the rest of the renderer's
        // life.
        finishing_ = true;
    }
    record("finish");
}

bool FakeMediaRenderer::finishing() const {
    std::lock_guard lock(mutex_);
    return finishing_;
}

}  // namespace orv::fakes
