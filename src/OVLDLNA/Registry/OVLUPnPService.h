#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/Registry/OVLMediaController.h"
#include "OVLDLNA/UPnP/UPnPControlPoint.h"
#include "platform/RunLoop.h"

namespace orv {

namespace platform {
class AsioRunLoop;
class SerialQueue;
}  // namespace platform

// The control point, the media controller on it, and the searches the SDK sends.
class OVLUPnPService {
public:
    static constexpr const char* kProductName = "Orvanelle";
    static constexpr int kSearchMX = 5;
    static constexpr std::chrono::seconds kFirstSearchRepeat{61};
    static constexpr std::chrono::seconds kSearchRepeatInterval{30};

    struct Config {
        platform::AsioRunLoop* networkLoop = nullptr;  // where the control point runs
        UPnPControlPoint::Config controlPoint;
        // Tests may hand in a control point of their own instead.
        std::shared_ptr<UPnPControlPoint> controlPointOverride;
        OVLMediaController::Hooks mediaControllerHooks;
        // The SDK core's extension settings; unset means not running as an extension.
        std::function<bool()> getExtension;
        std::function<std::string()> preferredDeviceUuid;
        std::function<bool()> runUPNPInExtension;
        // The search timer's loop; null gives the service a queue of its own.
        platform::RunLoop* timerLoop = nullptr;
    };

    explicit OVLUPnPService(Config config);
    ~OVLUPnPService();

    void Start();
    void Stop();
    void Search();
    void SearchMediaServers();
    void InspectDevice(const std::string& descriptionURL, const std::string& uuid);
    void CancelSearchTimer();
    std::shared_ptr<OVLMediaController> mediaController() const { return mediaController_; }
    std::shared_ptr<UPnPControlPoint> controlPoint() const { return controlPoint_; }
    std::string userAgent() const;

private:
    void search(const std::string& target);

    Config config_;
    std::shared_ptr<UPnPControlPoint> controlPoint_;
    std::shared_ptr<OVLMediaController> mediaController_;
    std::unique_ptr<platform::SerialQueue> queue_;
    platform::RunLoop* timerLoop_;
    std::mutex mutex_;
    platform::TimerHandle searchTimer_;
};

}  // namespace orv
