/*
 * Toggles mute with two actions: start reads the mute state, the read's result sets the opposite,
 * and the set's result ends the task.
 */
#include "OVLDLNA/Renderer/OVLToggleMuteTask.h"

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"

namespace orv {

void OVLToggleMuteTask::start() {
    OVLMediaRendererTask::start();
    auto renderer = mediaRenderer();
    auto device = renderer ? renderer->rendererDevice() : nullptr;
    if (device && device->canMute()) {
        incrementTaskState();
        renderer->getMute(shared_from_this());
    } else {
        // With no renderer, no device or no mute support, the task ends at once without sending an
        // action.
        onSetMuteResult();
    }
}

void OVLToggleMuteTask::onGetMuteResult(bool mute) {
    if (auto renderer = mediaRenderer()) renderer->setMute(shared_from_this(), !mute);
}

void OVLToggleMuteTask::onSetMuteResult() {
    actionsSent();
    finishTask();
}

}  // namespace orv
