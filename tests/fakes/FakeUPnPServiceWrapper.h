#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/Registry/OVLUPnPServiceWrapper.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// Records what the service manager asks of the UPnP engine. Like the real engine it starts
// once, searches only while started, and ignores inspections with an empty argument or a
// stopped control point.
class FakeUPnPServiceWrapper final : public OVLUPnPServiceWrapper {
public:
    void start() override;
    void stop() override;
    void searchForRenderers() override;
    void lookForKnownDevices() override;
    void stopLookingForRenderers() override;
    std::shared_ptr<OVLMediaController> mediaController() const override { return mediaController_; }
    void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) override;

    void setMediaController(std::shared_ptr<OVLMediaController> handle) { mediaController_ = std::move(handle); }
    bool isStarted() const;
    std::vector<std::string> calls() const;

private:
    void record(std::string call);

    mutable std::mutex mutex_;
    bool started_ = false;
    CallLog log_;
    std::shared_ptr<OVLMediaController> mediaController_;
};

}  // namespace orv::fakes
