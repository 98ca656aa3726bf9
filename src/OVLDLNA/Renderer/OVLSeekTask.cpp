/*
 * Sends one seek to the position given at construction and finishes when the seek answer arrives.
 */
#include "OVLDLNA/Renderer/OVLSeekTask.h"

#include "OVLDLNA/Renderer/OVLMediaRenderer.h"

namespace orv {

void OVLSeekTask::start() {
    OVLMediaRendererTask::start();
    incrementTaskState();
    if (auto renderer = mediaRenderer()) renderer->seek(shared_from_this(), seekPosition_);
}

void OVLSeekTask::onSeekResult() {
    actionsSent();
    finishTask();
}

}  // namespace orv
