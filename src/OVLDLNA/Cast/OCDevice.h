#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// The address record of one Cast receiver found by discovery. It is neither copied nor
// archived: two records are the same receiver only when they are the same object.
class OCDevice {
public:
    static std::shared_ptr<OCDevice> initWithIPAddress(std::string ipAddress, uint32_t servicePort);
    OCDevice(std::string ipAddress, uint32_t servicePort);
    OCDevice(const OCDevice&) = delete;
    OCDevice& operator=(const OCDevice&) = delete;

    // Dotted IPv4 or unbracketed IPv6 text; empty for a record of a removed service.
    const std::string& ipAddress() const { return ipAddress_; }
    uint32_t servicePort() const { return servicePort_; }

    // The Bonjour service name, the only name discovery yields.
    std::optional<std::string> friendlyName() const;
    void setFriendlyName(std::optional<std::string> name);
    // Never set in this system.
    std::optional<std::string> deviceID() const;
    void setDeviceID(std::optional<std::string> deviceID);
    std::optional<std::string> manufacturer() const;
    void setManufacturer(std::optional<std::string> manufacturer);
    std::optional<std::string> modelName() const;
    void setModelName(std::optional<std::string> modelName);
    std::vector<std::string> icons() const;
    void setIcons(std::vector<std::string> icons);

private:
    const std::string ipAddress_;
    const uint32_t servicePort_;
    mutable std::mutex mutex_;
    std::optional<std::string> deviceID_;
    std::optional<std::string> friendlyName_;
    std::optional<std::string> manufacturer_;
    std::optional<std::string> modelName_;
    std::vector<std::string> icons_;
};

}  // namespace orv
