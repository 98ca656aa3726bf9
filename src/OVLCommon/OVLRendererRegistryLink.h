#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

// What the layers below the renderer registry may ask of it. The registry sits above them
// (OVLDLNA); whoever builds it hands it down as this.
class OVLRendererRegistryLink {
public:
    virtual ~OVLRendererRegistryLink() = default;

    // The current renderer's friendly name; empty without a current renderer.
    virtual std::optional<std::string> currentRendererFriendlyName() const = 0;
    // Looks again at receivers refused earlier, after the capability lists changed; from any
    // thread (the registry does it on its loop).
    virtual void recheckUnsupportedDevices() = 0;
};

}  // namespace orv
