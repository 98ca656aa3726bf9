#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Registry/OVLUPnPService.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapper.h"
#include "platform/Value.h"

namespace orv {

namespace platform {
class SerialQueue;
class UserDefaults;
}  // namespace platform

// The SDK's UPnP discovery: owns the UPnP service and remembers the renderers of earlier
// runs ("KnownUPnPDevices"), which it inspects again at start without waiting for SSDP.
// Only one exists at a time.
class OVLUPnPServiceWrapperImpl final : public OVLUPnPServiceWrapper,
                                        public std::enable_shared_from_this<OVLUPnPServiceWrapperImpl> {
public:
    static constexpr const char* kKnownUPnPDevicesKey = "KnownUPnPDevices";
    // Each remembered device carries when it was last seen (seconds since 1970); the
    // memory keeps the newest kMaxRememberedDevices seen within kRememberedDeviceMaxAge.
    static constexpr const char* kLastSeenKey = "LastSeen";
    static constexpr size_t kMaxRememberedDevices = 64;
    static constexpr auto kRememberedDeviceMaxAge = std::chrono::hours(24 * 30);

    // The remembered devices without those too old or beyond the count, the oldest going
    // first; an entry without a date (earlier runs) counts as seen at `now`.
    static platform::ValueDictionary pruneRemembered(const platform::ValueDictionary& remembered,
                                                     std::chrono::system_clock::time_point now);

    // The one instance; null when one exists already.
    // The remembered devices are kept in `defaults`, which outlives the wrapper.
    static std::shared_ptr<OVLUPnPServiceWrapperImpl> create(OVLUPnPService::Config config,
                                                             platform::UserDefaults& defaults);
    ~OVLUPnPServiceWrapperImpl() override;

    void start() override;
    void stop() override;
    void searchForRenderers() override;
    void lookForKnownDevices() override;
    void stopLookingForRenderers() override;
    std::shared_ptr<OVLMediaController> mediaController() const override;
    void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) override;
    void rememberUPnPDeviceWithUUID(const std::optional<std::string>& uuid, const std::optional<std::string>& location,
                                    const std::optional<std::string>& modelName,
                                    const std::optional<std::string>& friendlyName) override;

    OVLUPnPService& service() { return *upnpManager_; }
    // A copy, read on the wrapper's queue.
    platform::ValueDictionary rememberedDevices() const;


private:
    OVLUPnPServiceWrapperImpl(OVLUPnPService::Config config, platform::UserDefaults& defaults);
    void inspectRememberedDevices();  // on the queue

    platform::UserDefaults& defaults_;
    std::unique_ptr<OVLUPnPService> upnpManager_;
    platform::ValueDictionary rememberedDevices_;  // queue only
    std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace orv
