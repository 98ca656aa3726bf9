#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "OVLModel/OVLRendererDevice.h"

namespace orv {

class DialDevice;

// Told by a DIAL device about itself; the DIAL finder.
class DialDeviceDelegate {
public:
    virtual ~DialDeviceDelegate() = default;
    virtual void dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool isActive) = 0;
    virtual void dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) = 0;
    virtual void dialDeviceRemoved(const std::shared_ptr<DialDevice>& device) = 0;
};

// A device found by DIAL discovery. A Fire TV among them ("Amazon", a model name with "AFT")
// becomes a receiver; any other is only remembered.
class DialDevice : public OVLRendererDevice {
public:
    static constexpr const char* kFireTVAlias = "FIRETVDIAL";
    static constexpr const char* kDialAlias = "DIAL";

    // `dialAppName` is the receiver app's DIAL application name of the features record.
    static std::shared_ptr<DialDevice> initWithDevice(const OVLRendererDevice& record,
                                                      std::weak_ptr<DialDeviceDelegate> delegate,
                                                      std::string dialAppName);

    std::optional<std::string> iconURL() const override { return std::nullopt; }
    OVLRendererKind mrType() const override { return OVLRendererKind::ReceiverApp; }
    bool isIOSDevice() const override { return false; }
    bool isActive() const override { return isActiveDialDevice_; }
    platform::ValueDictionary descriptionDict() const override;

    // The description URL; null when the record had no location.
    std::optional<std::string> url() const { return locked(url_); }
    // The host part of url().
    std::optional<std::string> ipAddress() const;
    bool isActiveDialDevice() const { return isActiveDialDevice_; }
    void setIsActiveDialDevice(bool active) { isActiveDialDevice_ = active; }
    std::optional<std::string> appUrl() const { return locked(appUrl_); }
    std::string dialAppName() const { return locked(dialAppName_); }
    std::weak_ptr<DialDeviceDelegate> delegate() const { return locked(delegate_); }

    void assignAlias();

private:
    std::optional<std::string> url_;
    std::atomic<bool> isActiveDialDevice_{false};
    std::optional<std::string> appUrl_;
    std::string dialAppName_;
    std::weak_ptr<DialDeviceDelegate> delegate_;
};

}  // namespace orv
