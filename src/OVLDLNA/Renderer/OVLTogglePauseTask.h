#pragma once

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

// Pauses a playing renderer, or plays one in any other state.
class OVLTogglePauseTask final : public OVLMediaRendererTask {
public:
    using OVLMediaRendererTask::OVLMediaRendererTask;
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Pause); }
    void start() override;
    void onPlayResult() override;
    void onPauseResult() override;
};

}  // namespace orv
