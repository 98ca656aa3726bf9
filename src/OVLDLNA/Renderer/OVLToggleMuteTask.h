#pragma once

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

// Reads the mute state and sets the opposite.
class OVLToggleMuteTask final : public OVLMediaRendererTask {
public:
    using OVLMediaRendererTask::OVLMediaRendererTask;
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Mute); }
    void start() override;
    void onGetMuteResult(bool mute) override;
    void onSetMuteResult() override;
};

}  // namespace orv
