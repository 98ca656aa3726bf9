#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orv {

class OVLRendererDevice;

// What the DIDL-Lite writer asks of the renderer it writes for. Renderer control's
// renderers implement it and the registry installs the current one; the media model sits
// below both.
class OVLDidlRenderer {
public:
    using Provider = std::function<std::shared_ptr<OVLDidlRenderer>()>;

    virtual ~OVLDidlRenderer() = default;

    // False for names the renderer's workaround table does not hold.
    virtual bool isWorkaroundEnabled(const std::string& name) const = 0;
    virtual std::shared_ptr<OVLRendererDevice> rendererDevice() const = 0;

    // The current renderer, or null while no registry is installed or none is current.
    static std::shared_ptr<OVLDidlRenderer> currentRenderer();
    static void setCurrentRendererProvider(Provider provider);
};

}  // namespace orv
