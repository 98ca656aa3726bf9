#pragma once

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

// Stops playback, through the receiver family's own connector where it has one.
class OVLStopTask final : public OVLMediaRendererTask {
public:
    using OVLMediaRendererTask::OVLMediaRendererTask;
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Stop); }
    void start() override;
    void onStopResult() override;
    void onStopResultLGNative();
};

}  // namespace orv
