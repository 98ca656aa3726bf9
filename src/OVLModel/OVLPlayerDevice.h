#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

class OVLCodec;

// OVLPlayerDeviceType
enum class OVLPlayerDeviceType : int32_t {
    Local = 1,
    Renderer = 2,
};

// What media filtering and the player capabilities cache read of a player device.
class OVLPlayerDevice {
public:
    virtual ~OVLPlayerDevice() = default;

    virtual std::optional<std::string> name() const = 0;
    virtual std::optional<std::string> uuid() const = 0;
    virtual std::vector<const OVLCodec*> supportedCodecs() const = 0;
    virtual std::vector<std::string> supportedContainers() const = 0;
    virtual std::vector<std::string> supportedProtocols() const = 0;
    virtual OVLPlayerDeviceType deviceType() const = 0;
    // Sink protocol info; nothing sets it, so it stays null.
    virtual std::optional<std::string> protocolInfo() const = 0;

    // The text logs show for the device.
    virtual std::string description() const = 0;
};

}  // namespace orv
