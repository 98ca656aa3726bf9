/*
 * Runs a renderer's start-up reads as a chain of steps. start reads the volume if the device can
 * control it, then reads the mute state if the device can mute, then finish marks the actions
 * sent, posts the rendering-control update and ends the task. A step the device cannot do falls
 * straight through to the next one. Each answer callback stores the value on the renderer and
 * moves the chain on.
 */
#include "OVLDLNA/Renderer/OVLInitializationTask.h"

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"

namespace orv {

void OVLInitializationTask::start() {
    OVLMediaRendererTask::start();
    getVolume();
}

void OVLInitializationTask::getVolume() {
    auto renderer = mediaRenderer();
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    if (device && device->canControlVolume()) {
        // The task state is raised before the request goes out. getVolume can answer this task at
        // once, with 0, when nothing could be sent.
        incrementTaskState();
        renderer->getVolume(shared_from_this());
    } else {
        afterGetVolume();
    }
}

void OVLInitializationTask::onGetVolumeResult(float volume) {
    if (auto renderer = mediaRenderer()) renderer->updateVolumeState(volume);
    afterGetVolume();
}

void OVLInitializationTask::afterGetVolume() { getMute(); }

void OVLInitializationTask::getMute() {
    auto renderer = mediaRenderer();
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    if (device && device->canMute()) {
        // As with the volume, the state is raised first. A failed send answers false at once, and
        // that answer reaches finish.
        incrementTaskState();
        renderer->getMute(shared_from_this());
    } else {
        finish();
    }
}

void OVLInitializationTask::onGetMuteResult(bool mute) {
    if (auto renderer = mediaRenderer()) renderer->updateMuteState(mute);
    finish();
}

// A protocol-info answer restarts the chain from the volume read.
void OVLInitializationTask::onGetProtocolInfoResult(const std::vector<std::string>&, const std::vector<std::string>&) {
    getVolume();
}

void OVLInitializationTask::finish() {
    actionsSent();
    if (auto renderer = mediaRenderer()) renderer->postRenderingControlUpdateNotification();
    finishTask();
}

}  // namespace orv
