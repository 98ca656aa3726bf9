#pragma once

#include <cstdint>
#include <string>

namespace orv {

// The address of one Cast receiver as discovery found it. Records are compared by identity
// (hold them by shared_ptr): two records with the same address are still two receivers.
class OCDevice {
public:
    OCDevice(std::string ipAddress, uint32_t servicePort)
        : ipAddress_(std::move(ipAddress)), servicePort_(servicePort) {}
    OCDevice(const OCDevice&) = delete;
    OCDevice& operator=(const OCDevice&) = delete;

    // Dotted IPv4 or IPv6 text.
    const std::string& ipAddress() const { return ipAddress_; }
    uint32_t servicePort() const { return servicePort_; }

    // The service name discovery found; empty until set.
    std::string friendlyName;
    std::string deviceID;
    std::string manufacturer;
    std::string modelName;

private:
    const std::string ipAddress_;
    const uint32_t servicePort_;
};

}  // namespace orv
