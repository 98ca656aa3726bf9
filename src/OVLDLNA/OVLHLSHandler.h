#pragma once

#include <functional>
#include <memory>

namespace orv {

// The live HLS segment store as the SDK's facade drives it.
class OVLHLSHandler {
public:
    using Provider = std::function<std::shared_ptr<OVLHLSHandler>()>;

    virtual ~OVLHLSHandler() = default;

    // The one store, made by the installed provider (the streaming server's, or a test's);
    // null without one.
    static std::shared_ptr<OVLHLSHandler> defaultHLSHandler();
    static void setDefaultHLSHandlerProvider(Provider provider);

    // Ends the segment-grabbing loop; harmless when nothing is being grabbed.
    virtual void stopScreenGrabbing() = 0;
};

}  // namespace orv
