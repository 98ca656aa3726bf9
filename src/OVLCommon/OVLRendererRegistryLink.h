#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

// What the layers below the renderer registry may ask of it. The registry sits above them
// (OVLDLNA); it installs its provider here when it becomes the SDK's registry.
class OVLRendererRegistryLink {
public:
    using Provider = std::function<std::shared_ptr<OVLRendererRegistryLink>()>;

    virtual ~OVLRendererRegistryLink() = default;

    // The current renderer's friendly name; empty without a current renderer.
    virtual std::optional<std::string> currentRendererFriendlyName() const = 0;
    // Looks again at receivers refused earlier, after the capability lists changed.
    virtual void recheckUnsupportedDevices() = 0;

    // The installed registry, or null while there is none.
    static std::shared_ptr<OVLRendererRegistryLink> registry();
    static void setRegistryProvider(Provider provider);
};

}  // namespace orv
