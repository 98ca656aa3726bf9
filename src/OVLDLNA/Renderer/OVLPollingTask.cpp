/*
 * Runs one poll of a renderer as a chain of requests, each sent from the previous answer after
 * incrementTaskState. start clears the media info and asks for transport info. That answer opens a
 * batch on the renderer's device state, records the transport info and asks for position info. The
 * position answer records it and commits through commitAndNotify, which then calls notifyUpdateEnd
 * on the main loop. Each answer checks isValid first; an invalidated poll closes the open batch
 * through abortAndFinish without committing it. The media-info, volume and mute answers are other
 * paths that end in the same commit.
 */
#include "OVLDLNA/Renderer/OVLPollingTask.h"

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"

namespace orv {

void OVLPollingTask::start() {
    OVLMediaRendererTask::start();
    // The task manager clears and restarts the same poll object, so the media info of the last
    // poll is reset here.
    setMediaInfoURI({});
    setMediaInfoMetadata({});
    incrementTaskState();
    if (auto renderer = mediaRenderer()) renderer->getTransportInfo(shared_from_this());
}

void OVLPollingTask::onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t speed) {
    auto renderer = mediaRenderer();
    // Without a renderer or its state no batch has been opened, so the task only finishes.
    auto deviceState = renderer ? renderer->state() : nullptr;
    if (!deviceState) {
        finishTask();
        return;
    }
    // The batch must be open before didReceiveTransportInfo, which throws std::logic_error outside
    // one.
    deviceState->beginUpdates();
    deviceState->didReceiveTransportInfo(state, status, speed);
    // Validity is checked after recording, so an invalidated poll still drops what it recorded:
    // abortAndFinish closes the batch without committing.
    if (!isValid()) {
        abortAndFinish();
        return;
    }
    incrementTaskState();
    renderer->getPositionInfo(shared_from_this());
}

void OVLPollingTask::onGetPositionInfoResult(int64_t track, const std::string& trackURI,
                                             const std::string& trackMetadata, double trackDuration,
                                             double trackPosition) {
    auto renderer = mediaRenderer();
    auto deviceState = renderer ? renderer->state() : nullptr;
    if (!deviceState) {
        finishTask();
        return;
    }
    // The batch was opened by the transport answer; abortAndFinish closes it here too.
    if (!isValid()) {
        abortAndFinish();
        return;
    }
    incrementTaskState();
    deviceState->didReceivePositionInfo(track, trackURI, trackMetadata, trackDuration, trackPosition);
    // The poll never asks for the volume, so the renderer's known volume is left as the
    // volume and initialisation tasks set it instead of being zeroed.
    commitAndNotify();
}

// endUpdates copies the pending values into the visible state and sets the change flags that
// didUpdateRendererState reads later. The rendering-control notification goes out before that
// judgement.
void OVLPollingTask::commitAndNotify() {
    auto renderer = mediaRenderer();
    if (!renderer) return;
    if (auto deviceState = renderer->state()) deviceState->endUpdates();
    renderer->postRenderingControlUpdateNotification();
    // The lambda holds a shared pointer, so the task lives until notifyUpdateEnd has run; without
    // a main loop it runs inline.
    auto job = [self = std::static_pointer_cast<OVLPollingTask>(shared_from_this())] { self->notifyUpdateEnd(); };
    if (auto* loop = mainLoop()) loop->post(std::move(job));
    else job();
}

// An invalidated poll skips the renderer's judgement but still finishes, so the task manager can
// move on.
void OVLPollingTask::notifyUpdateEnd() {
    if (isValid()) {
        if (auto renderer = mediaRenderer()) renderer->didUpdateRendererState();
    }
    finishTask();
}

// The pending copy is discarded and the visible state stays as the last commit left it.
void OVLPollingTask::abortAndFinish() {
    auto renderer = mediaRenderer();
    if (auto deviceState = renderer ? renderer->state() : nullptr) deviceState->abortUpdates();
    finishTask();
}

void OVLPollingTask::onGetMediaInfoResultCurrentURI(const std::string& currentURI, const std::string& currentMetadata) {
    if (!isValid()) {
        abortAndFinish();
        return;
    }
    setMediaInfoURI(currentURI);
    setMediaInfoMetadata(currentMetadata);
    incrementTaskState();
    if (auto renderer = mediaRenderer()) renderer->getPositionInfo(shared_from_this());
}

// The volume is applied before the validity check, so an invalidated poll still updates it. The
// mute request follows only on devices that can mute; otherwise the batch is committed now.
void OVLPollingTask::onGetVolumeResult(float volume) {
    auto renderer = mediaRenderer();
    if (renderer) renderer->updateVolumeState(volume);
    if (!isValid()) {
        abortAndFinish();
        return;
    }
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    if (device && device->canMute()) {
        incrementTaskState();
        renderer->getMute(shared_from_this());
    } else {
        commitAndNotify();
    }
}

void OVLPollingTask::onGetMuteResult(bool mute) {
    // Actions are marked sent before the validity check, so an invalidated poll still reports
    // them.
    actionsSent();
    if (!isValid()) {
        abortAndFinish();
        return;
    }
    auto renderer = mediaRenderer();
    // The mute state is written only when it differs from the renderer's.
    if (renderer && renderer->mute() != mute) renderer->updateMuteState(mute);
    commitAndNotify();
}

// The media-info fields are read and written only under fieldsMutex_, and each getter returns a
// copy.
std::string OVLPollingTask::mediaInfoURI() const {
    std::lock_guard lock(fieldsMutex_);
    return mediaInfoURI_;
}

void OVLPollingTask::setMediaInfoURI(std::string uri) {
    std::lock_guard lock(fieldsMutex_);
    mediaInfoURI_ = std::move(uri);
}

std::string OVLPollingTask::mediaInfoMetadata() const {
    std::lock_guard lock(fieldsMutex_);
    return mediaInfoMetadata_;
}

void OVLPollingTask::setMediaInfoMetadata(std::string metadata) {
    std::lock_guard lock(fieldsMutex_);
    mediaInfoMetadata_ = std::move(metadata);
}

}  // namespace orv
