#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Renderer/OVLMediaControllerActions.h"
#include "platform/RunLoop.h"

namespace orv::fakes {

// A UPnP renderer as the media controller would present it: requests are logged and wait
// until the test answers them (or, with auto-answer, until `mainLoop` runs). Answers
// follow the bridge's contract: a good answer of an invalidated task ends that task, and a
// good answer resets the task's failure count. Play, Pause, Stop, Seek, SetVolume and
// SetMute change the simulated device's state the way a renderer would.
class FakeMediaControllerActions final : public OVLMediaControllerActions,
                                         public std::enable_shared_from_this<FakeMediaControllerActions> {
public:
    struct Device {
        std::string transportState = "NO_MEDIA_PRESENT";
        std::string transportStatus = "OK";
        std::string trackURI;
        std::string trackMetadata;
        double trackDuration = 0;
        double trackPosition = 0;
        float volume = 0.5f;
        bool mute = false;
        // Transport actions leave the transport state alone (a renderer stuck transitioning).
        bool holdState = false;
    };

    explicit FakeMediaControllerActions(platform::RunLoop& mainLoop) : mainLoop_(mainLoop) {}

    void RequestSetAVTransportURI(const OVLUPnPDeviceDataReference& device, const std::string& uri,
                                  const std::string& metadata, std::shared_ptr<OVLMediaRendererTask> task) override;
    void RequestPlay(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        add("Play", std::move(task));
    }
    void RequestPause(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        add("Pause", std::move(task));
    }
    void RequestStop(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        add("Stop", std::move(task));
    }
    void RequestSeek(const OVLUPnPDeviceDataReference&, float position,
                     std::shared_ptr<OVLMediaRendererTask> task) override {
        add("Seek", std::move(task), position);
    }
    void RequestGetTransportInfo(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        add("GetTransportInfo", std::move(task));
    }
    void RequestGetPositionInfo(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        add("GetPositionInfo", std::move(task));
    }
    void RequestGetMediaInfo(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        add("GetMediaInfo", std::move(task));
    }
    void RequestGetProtocolInfo(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        add("GetProtocolInfo", std::move(task));
    }
    bool RequestGetMute(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        return addRenderingControl("GetMute", std::move(task));
    }
    bool RequestGetVolume(const OVLUPnPDeviceDataReference&, std::shared_ptr<OVLMediaRendererTask> task) override {
        return addRenderingControl("GetVolume", std::move(task));
    }
    bool RequestSetMute(const OVLUPnPDeviceDataReference&, bool mute,
                        std::shared_ptr<OVLMediaRendererTask> task) override {
        return addRenderingControl("SetMute", std::move(task), mute ? 1.0f : 0.0f);
    }
    bool RequestSetVolume(const OVLUPnPDeviceDataReference&, float volume,
                          std::shared_ptr<OVLMediaRendererTask> task) override {
        return addRenderingControl("SetVolume", std::move(task), volume);
    }

    // Test controls.
    void setAutoAnswer(bool autoAnswer);
    // The device has no RenderingControl: the four requests answer false.
    void setRenderingControlMissing(bool missing);
    void setDevice(const Device& device);
    Device device() const;
    // Every request so far, e.g. "Seek 42", "SetMute 1", "Play".
    std::vector<std::string> requests() const;
    std::vector<std::string> takeRequests();
    // Names of the requests still waiting for an answer, oldest first.
    std::vector<std::string> pending() const;
    // Answers the oldest waiting request of that action (any action when empty); false when none.
    bool answer(const std::string& action = {});
    // Answers every waiting request, also those the answers cause, until none is left.
    void answerAll();
    bool fail(const std::string& action, uint64_t code, const std::string& description);
    bool timeOut(const std::string& action);
    // Drops the waiting request without any answer.
    bool drop(const std::string& action);

private:
    struct Request {
        std::string action;
        std::shared_ptr<OVLMediaRendererTask> task;
        float value = 0;
        std::string uri;
        std::string metadata;
    };

    void add(std::string action, std::shared_ptr<OVLMediaRendererTask> task, float value = 0);
    bool addRenderingControl(std::string action, std::shared_ptr<OVLMediaRendererTask> task, float value = 0);
    std::optional<Request> take(const std::string& action);
    void deliver(const Request& request);

    platform::RunLoop& mainLoop_;
    mutable std::mutex mutex_;
    Device device_;
    std::deque<Request> pending_;
    std::vector<std::string> requests_;
    bool autoAnswer_ = false;
    bool renderingControlMissing_ = false;
};

}  // namespace orv::fakes
