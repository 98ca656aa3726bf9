#pragma once

#include <cstdint>
#include <memory>

#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"

namespace orv::fakes {

// The shortest UPnP playback: SetAVTransportURI with the item's URI, then Play. Stands in
// for the real playback task where a test needs one in the renderer's queue.
class FakePlaybackTask final : public OVLMediaRendererTask {
public:
    FakePlaybackTask(const std::shared_ptr<OVLMediaRenderer>& renderer, std::shared_ptr<OVLMediaItem> item,
                     uint32_t flags)
        : OVLMediaRendererTask(renderer), item_(std::move(item)), flags_(flags) {}

    int taskType() const override { return static_cast<int32_t>(OVLRendererTaskType::Playback); }
    uint32_t flags() const { return flags_; }
    const std::shared_ptr<OVLMediaItem>& item() const { return item_; }

    void start() override {
        OVLMediaRendererTask::start();
        incrementTaskState();
        auto renderer = mediaRenderer();
        if (!renderer) return;
        const std::string uri = item_->uri().value_or("");
        renderer->setLastRequestedURI(uri);
        renderer->setLastRequestedMediaItem(item_);
        renderer->setAVTransportURI(shared_from_this(), uri, "");
    }
    void onSetAVTransportURIResult() override {
        incrementTaskState();
        if (auto renderer = mediaRenderer()) renderer->play(shared_from_this());
    }
    void onPlayResult() override {
        actionsSent();
        finishTask();
    }

    // A renderers' maker of this task as their playback task.
    static decltype(OVLMediaRenderer::Services::makePlaybackTask) maker() {
        return [](const std::shared_ptr<OVLMediaRenderer>& renderer, const std::shared_ptr<const OVLPlaybackOptions>&,
                  const std::shared_ptr<OVLMediaItem>& item, uint32_t flags) -> std::shared_ptr<OVLMediaRendererTask> {
            return std::make_shared<FakePlaybackTask>(renderer, item, flags);
        };
    }

private:
    std::shared_ptr<OVLMediaItem> item_;
    uint32_t flags_;
};

}  // namespace orv::fakes
