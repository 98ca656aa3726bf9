/*
 * Runs one volume change as a renderer task. It sets the volume when the device can control it,
 * then asks for the mute state, records that state and finishes. The renderer's calls into
 * onSetVolumeResult and onGetMuteResult move the task from step to step.
 */
#include "OVLDLNA/Renderer/OVLChangeVolumeTask.h"

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"

namespace orv {

void OVLChangeVolumeTask::start() {
    OVLMediaRendererTask::start();
    auto renderer = mediaRenderer();
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    if (device && device->canControlVolume()) {
        incrementTaskState();
        renderer->setVolume(shared_from_this(), targetVolume_);
    } else {
        // With no renderer or no volume control, the task goes straight to reading the mute state.
        onSetVolumeResult();
    }
}

void OVLChangeVolumeTask::onSetVolumeResult() {
    if (auto renderer = mediaRenderer()) renderer->getMute(shared_from_this());
}

void OVLChangeVolumeTask::onGetMuteResult(bool mute) {
    if (auto renderer = mediaRenderer())
        // Some Sony TVs unmute on a volume change and report it; others keep their state.
        renderer->updateMuteState(renderer->isWorkaroundEnabled("MuteNotOffSonyTV") ? mute : false);
    // Reached even when the renderer is gone, so the task always finishes.
    actionsSent();
    finishTask();
}

}  // namespace orv
