/*
 * Declares the start-up task for a renderer. Its answer callbacks advance a private chain that
 * runs getVolume, afterGetVolume, getMute and then finish. The task reports the Init task type.
 */
#pragma once

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

// Learns the volume and mute state of a newly selected renderer.
class OVLInitializationTask final : public OVLMediaRendererTask {
public:
    using OVLMediaRendererTask::OVLMediaRendererTask;
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Init); }
    void start() override;
    void onGetVolumeResult(float volume) override;
    void onGetMuteResult(bool mute) override;
    void onGetProtocolInfoResult(const std::vector<std::string>& sources,
                                 const std::vector<std::string>& sinks) override;

private:
    void getVolume();
    void afterGetVolume();
    void getMute();
    void finish();
};

}  // namespace orv
