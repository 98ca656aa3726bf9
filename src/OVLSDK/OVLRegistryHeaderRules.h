#pragma once

#include <functional>
#include <memory>

#include "OVLDLNA/Server/OVLReceiverHeaderRules.h"

namespace orv {

class OVLMediaControllerWrapper;
class OVLRendererCapabilitiesManager;

// The per-receiver header rules of the file route, answered by the receiver registry (which
// receiver a peer host is, which one is current) and the capabilities database (path and type
// mappings, workarounds, Sharp's fixed types). A host the registry does not know keeps the
// defaults: its file type alone decides. Called on the network thread.
class OVLRegistryHeaderRules final : public OVLReceiverHeaderRules {
public:
    using RegistryProvider = std::function<std::shared_ptr<OVLMediaControllerWrapper>()>;

    // `capabilities` is required.
    OVLRegistryHeaderRules(RegistryProvider registry, std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities);

    std::optional<OVLHTTPReceiver> rendererDeviceWithHost(const std::string& host) override;
    std::optional<int32_t> currentRendererFamily() override;
    std::string currentRendererAlias() override;
    std::string mappedPath(const std::string& path, const OVLHTTPReceiver* device) override;
    std::string mappedContentType(const std::string& type, const OVLHTTPReceiver* device) override;
    bool isWorkaroundEnabled(const std::string& name, const OVLHTTPReceiver* device) override;
    std::optional<std::pair<std::string, std::string>> getContentType(const std::string& forContentType,
                                                                      const OVLHTTPReceiver* device) override;

private:
    RegistryProvider registry_;
    const std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities_;
};

}  // namespace orv
