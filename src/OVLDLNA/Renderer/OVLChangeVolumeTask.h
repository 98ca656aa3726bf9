/*
 * Declares the volume task. It keeps the target volume given at construction and overrides start
 * and the two renderer callbacks that chain setting the volume into reading the mute state.
 */
#pragma once

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

// Sets the volume, then reads the mute state back.
class OVLChangeVolumeTask final : public OVLMediaRendererTask {
public:
    OVLChangeVolumeTask(const std::shared_ptr<OVLMediaRenderer>& renderer, float targetVolume)
        : OVLMediaRendererTask(renderer), targetVolume_(targetVolume) {}
    // Reports the Volume kind of the task type enum, as an int.
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Volume); }
    float targetVolume() const { return targetVolume_; }
    void start() override;
    void onSetVolumeResult() override;
    void onGetMuteResult(bool mute) override;

private:
    float targetVolume_;  // 0 to 1
};

}  // namespace orv
