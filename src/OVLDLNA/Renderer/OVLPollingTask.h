#pragma once

#include <string>

#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

namespace orv {

// Polls one UPnP renderer: transport info, then position info, committed to the
// renderer's state in one batch and handed to the renderer's judgement.
class OVLPollingTask final : public OVLMediaRendererTask {
public:
    using OVLMediaRendererTask::OVLMediaRendererTask;
    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Update); }

    void start() override;
    void onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t speed) override;
    void onGetPositionInfoResult(int64_t track, const std::string& trackURI, const std::string& trackMetadata,
                                 double trackDuration, double trackPosition) override;
    void onGetMediaInfoResultCurrentURI(const std::string& currentURI, const std::string& currentMetadata) override;
    void onGetVolumeResult(float volume) override;
    void onGetMuteResult(bool mute) override;
    // A poll's own response timer ends nothing; the poll ends with its answer or failure.
    void actionResponseTimeout() override {}
    void notifyUpdateEnd();

    std::string mediaInfoURI() const;
    void setMediaInfoURI(std::string uri);
    std::string mediaInfoMetadata() const;
    void setMediaInfoMetadata(std::string metadata);

private:
    void abortAndFinish();
    void commitAndNotify();

    mutable std::mutex fieldsMutex_;
    std::string mediaInfoURI_;
    std::string mediaInfoMetadata_;
};

}  // namespace orv
