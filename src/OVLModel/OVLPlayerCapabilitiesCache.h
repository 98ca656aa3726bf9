#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace orv {

class OVLCodec;
class OVLPlayerDevice;
class OVLRendererCapabilitiesManager;

// What each kind of receiver last said it plays (codecs, containers, protocols), kept per
// renderer alias rather than per device, so that the next receiver of the same kind starts
// with it before it has answered itself. Stored in the resource "CodecCache".
class OVLPlayerCapabilitiesCache {
public:
    static constexpr const char* kResourceName = "CodecCache";
    static constexpr const char* kCodecs = "codecs";
    static constexpr const char* kContainers = "containers";
    static constexpr const char* kProtocols = "protocols";

    // Reads the stored resource; `capabilities` names a renderer's kind.
    explicit OVLPlayerCapabilitiesCache(std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities);
    OVLPlayerCapabilitiesCache(const OVLPlayerCapabilitiesCache&) = delete;
    OVLPlayerCapabilitiesCache& operator=(const OVLPlayerCapabilitiesCache&) = delete;

    // "iDevice" for the local device, the renderer alias, "Unsupported" for a renderer
    // without one, "Unknown" for anything else.
    std::string playerDeviceName(const OVLPlayerDevice& device) const;
    static std::string keyPathForPlayerDeviceWithName(const std::string& name, const std::string& capsType);

    void setCacheValue(platform::Value value, const std::string& name, const std::string& capsType);
    std::optional<platform::Value> cachedValueForPlayerDeviceWithName(const std::string& name,
                                                                      const std::string& capsType) const;

    std::vector<const OVLCodec*> codecsForPlayerDevice(const OVLPlayerDevice& device) const;
    std::optional<std::vector<std::string>> containersForPlayerDevice(const OVLPlayerDevice& device) const;
    std::optional<std::vector<std::string>> protocolsForPlayerDevice(const OVLPlayerDevice& device) const;

    // `codecs` are codec server strings ("video/audio/container").
    void updateCodecs(const std::vector<std::string>& codecs, const OVLPlayerDevice& device);
    void updateContainers(const std::vector<std::string>& containers, const OVLPlayerDevice& device);
    void updateProtocols(const std::vector<std::string>& protocols, const OVLPlayerDevice& device);

    // Answers whether the resource was written.
    bool writeCache() const;

private:
    std::optional<std::vector<std::string>> stringsForPlayerDevice(const OVLPlayerDevice& device,
                                                                   const std::string& capsType) const;

    const std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities_;
    mutable std::mutex mutex_;
    platform::ValueDictionary cache_;
};

}  // namespace orv
