#pragma once

#include <functional>
#include <memory>
#include <string>

#include "OVLDLNA/Registry/UPnPEnginePort.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// The UPnP engine as the registry asks it: knows every renderer unless the test says
// otherwise, runs queued work at once, and writes the rest to the log ("upnp.forget <uuid>",
// "upnp.inspect <uuid> <url>", "upnp.forgetAllRenderers", "upnp.searchForRenderers",
// "upnp.remember <uuid>").
class FakeUPnPEngine final : public UPnPEnginePort {
public:
    explicit FakeUPnPEngine(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}

    std::function<std::shared_ptr<UPnPDeviceData>(const std::string& uuid)> find = [](const std::string&) {
        return std::make_shared<UPnPDeviceData>();
    };

    std::shared_ptr<UPnPDeviceData> findDeviceData(const std::string& uuid) override { return find ? find(uuid) : nullptr; }
    void forgetDeviceWithUUID(const std::string& uuid) override { note("upnp.forget " + uuid); }
    void forgetAllRenderers() override { note("upnp.forgetAllRenderers"); }
    void runOnMediaControllerQueue(std::function<void()> work) override { work(); }
    void searchForRenderers() override { note("upnp.searchForRenderers"); }
    void rememberUPnPDevice(const std::string& uuid, const std::string&, const std::string&,
                            const std::string&) override {
        note("upnp.remember " + uuid);
    }
    void inspectDevice(const std::string& uuid, const std::string& descriptionURL) override {
        note("upnp.inspect " + uuid + " " + descriptionURL);
    }

private:
    void note(std::string call) {
        if (log_) log_->add(std::move(call));
    }
    std::shared_ptr<CallLog> log_;
};

}  // namespace orv::fakes
