/*
 * Simulates a UPnP renderer's control actions for tests. Each request is logged as text in
 * requests_ and queued in pending_ with its task. Nothing reaches the task until answer, fail,
 * timeOut or drop takes the request back out, oldest first. deliver then applies a successful
 * action to the simulated Device and calls the task's matching result callback with a snapshot of
 * that state. With auto-answer on, each request also posts one answer onto the main run loop. That
 * needs the object to be owned by a shared_ptr, so that weak_from_this yields a usable pointer.
 */
#include "fakes/FakeMediaControllerActions.h"

#include <fmt/format.h>

#include <utility>

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv::fakes {

void FakeMediaControllerActions::RequestSetAVTransportURI(const OVLUPnPDeviceDataReference&, const std::string& uri,
                                                          const std::string& metadata,
                                                          std::shared_ptr<OVLMediaRendererTask> task) {
    bool autoAnswer = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back("SetAVTransportURI " + uri);
        pending_.push_back(Request{"SetAVTransportURI", std::move(task), 0, uri, metadata});
        // The flag is read under the lock and acted on only after the lock is released.
        autoAnswer = autoAnswer_;
    }
    if (autoAnswer) {
        // The weak pointer makes the posted answer a no-op once the fake is destroyed. The answer
        // goes to the oldest waiting request of any action, not necessarily this one.
        mainLoop_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->answer();
        });
    }
}

void FakeMediaControllerActions::add(std::string action, std::shared_ptr<OVLMediaRendererTask> task, float value) {
    bool autoAnswer = false;
    {
        std::lock_guard lock(mutex_);
        // Only the value-carrying actions show their value, formatted by fmt: e.g. Seek 42 logs
        // "Seek 42", SetVolume 0.5 logs "SetVolume 0.5", and a true SetMute logs "SetMute 1".
        if (action == "Seek" || action == "SetVolume" || action == "SetMute")
            requests_.push_back(fmt::format("{} {}", action, value));
        else
            requests_.push_back(action);
        pending_.push_back(Request{std::move(action), std::move(task), value, {}, {}});
        autoAnswer = autoAnswer_;
    }
    // Answers come later, as from the control point's threads.
    if (autoAnswer) {
        mainLoop_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->answer();
        });
    }
}

bool FakeMediaControllerActions::addRenderingControl(std::string action, std::shared_ptr<OVLMediaRendererTask> task,
                                                     float value) {
    {
        std::lock_guard lock(mutex_);
        // With RenderingControl missing, the request is neither logged nor queued.
        if (renderingControlMissing_) return false;
    }
    add(std::move(action), std::move(task), value);
    return true;
}

void FakeMediaControllerActions::setAutoAnswer(bool autoAnswer) {
    std::lock_guard lock(mutex_);
    autoAnswer_ = autoAnswer;
}

void FakeMediaControllerActions::setRenderingControlMissing(bool missing) {
    std::lock_guard lock(mutex_);
    renderingControlMissing_ = missing;
}

void FakeMediaControllerActions::setDevice(const Device& device) {
    std::lock_guard lock(mutex_);
    device_ = device;
}

FakeMediaControllerActions::Device FakeMediaControllerActions::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::vector<std::string> FakeMediaControllerActions::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeMediaControllerActions::takeRequests() {
    std::lock_guard lock(mutex_);
    // Clears the log while returning it, so later checks see only newer requests.
    return std::exchange(requests_, {});
}

std::vector<std::string> FakeMediaControllerActions::pending() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& r : pending_) names.push_back(r.action);
    return names;
}

std::optional<FakeMediaControllerActions::Request> FakeMediaControllerActions::take(const std::string& action) {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // An empty action matches the first waiting request. Otherwise the first request with that
        // name is taken, and the rest keep their order.
        if (!action.empty() && it->action != action) continue;
        Request r = std::move(*it);
        pending_.erase(it);
        return r;
    }
    return std::nullopt;
}

bool FakeMediaControllerActions::answer(const std::string& action) {
    // take releases the lock before delivery, so the task's callbacks may issue new requests
    // without blocking on mutex_.
    auto request = take(action);
    if (!request) return false;
    deliver(*request);
    return true;
}

void FakeMediaControllerActions::answerAll() {
    // Keeps going as long as answers queue further requests.
    while (answer()) {
    }
}

bool FakeMediaControllerActions::fail(const std::string& action, uint64_t code, const std::string& description) {
    auto request = take(action);
    if (!request) return false;
    // A failure leaves the simulated device untouched and does not reset the task's failure count.
    request->task->handleError(code, description);
    return true;
}

bool FakeMediaControllerActions::timeOut(const std::string& action) {
    auto request = take(action);
    if (!request) return false;
    request->task->handleTimeout();
    return true;
}

bool FakeMediaControllerActions::drop(const std::string& action) { return take(action).has_value(); }

void FakeMediaControllerActions::deliver(const Request& r) {
    auto& task = *r.task;
    // An invalidated task only hears that it is invalid; the device state stays as it was.
    if (!task.isValid()) {
        task.handleTaskInvalid();
        return;
    }
    task.setActionFailureCount(0);
    Device d;
    {
        std::lock_guard lock(mutex_);
        // holdState freezes only transportState; URI, metadata and position still change.
        const bool hold = device_.holdState;
        if (r.action == "SetAVTransportURI") {
            device_.trackURI = r.uri;
            device_.trackMetadata = r.metadata;
            if (!hold) device_.transportState = "STOPPED";
            device_.trackPosition = 0;
        } else if (r.action == "Play") {
            if (!hold) device_.transportState = "PLAYING";
        } else if (r.action == "Pause") {
            if (!hold) device_.transportState = "PAUSED_PLAYBACK";
        } else if (r.action == "Stop") {
            if (!hold) device_.transportState = "STOPPED";
            device_.trackPosition = 0;
        } else if (r.action == "Seek") {
            // The float value becomes the new position as given, e.g. Seek 42 leaves trackPosition
            // at 42.
            device_.trackPosition = r.value;
        } else if (r.action == "SetVolume") {
            device_.volume = r.value;
        } else if (r.action == "SetMute") {
            // SetMute carries 1.0 for true and 0.0 for false, so any non-zero value mutes.
            device_.mute = r.value != 0;
        }
        // The copy lets the callbacks below run outside the lock with a consistent view of the
        // device.
        d = device_;
    }
    if (r.action == "SetAVTransportURI") task.onSetAVTransportURIResult();
    else if (r.action == "Play") task.onPlayResult();
    else if (r.action == "Pause") task.onPauseResult();
    else if (r.action == "Stop") task.onStopResult();
    else if (r.action == "Seek") task.onSeekResult();
    else if (r.action == "SetVolume") task.onSetVolumeResult();
    else if (r.action == "SetMute") task.onSetMuteResult();
    else if (r.action == "GetVolume") task.onGetVolumeResult(d.volume);
    else if (r.action == "GetMute") task.onGetMuteResult(d.mute);
    else if (r.action == "GetTransportInfo") task.onGetTransportInfoResult(d.transportState, d.transportStatus, 1);
    else if (r.action == "GetPositionInfo")
        task.onGetPositionInfoResult(1, d.trackURI, d.trackMetadata, d.trackDuration, d.trackPosition);
    else if (r.action == "GetMediaInfo") task.onGetMediaInfoResultCurrentURI(d.trackURI, d.trackMetadata);
}

}  // namespace orv::fakes
