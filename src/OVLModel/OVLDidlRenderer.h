#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orv {

class OVLRendererDevice;

// What the DIDL-Lite writer asks of the renderer it writes for. Renderer control's
// renderers implement it and hand themselves to the writer; the media model sits below them.
class OVLDidlRenderer {
public:
    virtual ~OVLDidlRenderer() = default;

    // False for names the renderer's workaround table does not hold.
    virtual bool isWorkaroundEnabled(const std::string& name) const = 0;
    virtual std::shared_ptr<OVLRendererDevice> rendererDevice() const = 0;
};

}  // namespace orv
