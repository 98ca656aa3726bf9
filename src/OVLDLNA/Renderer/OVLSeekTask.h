#pragma once

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

// Seeks the renderer to a position (seconds from the start of the item).
class OVLSeekTask final : public OVLMediaRendererTask {
public:
    OVLSeekTask(const std::shared_ptr<OVLMediaRenderer>& renderer, double seekPosition)
        : OVLMediaRendererTask(renderer), seekPosition_(seekPosition) {}
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Seek); }
    double seekPosition() const { return seekPosition_; }
    void start() override;
    void onSeekResult() override;

private:
    double seekPosition_;
};

}  // namespace orv
