/*
 * Toggles playback with one action, chosen from the renderer's last known transport state, and
 * finishes the task when that action's result arrives.
 */
#include "OVLDLNA/Renderer/OVLTogglePauseTask.h"

#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"

namespace orv {

void OVLTogglePauseTask::start() {
    OVLMediaRendererTask::start();
    auto renderer = mediaRenderer();
    if (!renderer) return;
    auto state = renderer->state();
    // When no state is known it counts as not playing, so the task sends Play.
    const bool playing = state && state->transportState() == OVLRendererTransportState::Playing;
    incrementTaskState();
    if (playing) renderer->pause(shared_from_this());
    else renderer->play(shared_from_this());
}

void OVLTogglePauseTask::onPlayResult() {
    actionsSent();
    finishTask();
}

void OVLTogglePauseTask::onPauseResult() {
    actionsSent();
    finishTask();
}

}  // namespace orv
