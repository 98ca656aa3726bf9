#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orv {

class OVLRendererDevice;

// A known receiver behind a request, as the registry reports it.
struct OVLHTTPReceiver {
    std::string alias;          // renderer alias keying capabilities; empty when none
    std::string description;    // for the request log
    std::shared_ptr<OVLRendererDevice> device;  // the registry's own record, for the rules' use
};

// What the routes ask of the receiver registry, the capabilities database and the media
// model to pick content types, DLNA features and length rules per receiver. These defaults
// know no receiver, map nothing and send no DLNA features, so a response's headers follow its
// file type alone; the SDK hands the server rules over its registry. Called on the network
// thread.
class OVLReceiverHeaderRules {
public:
    virtual ~OVLReceiverHeaderRules() = default;

    virtual std::optional<OVLHTTPReceiver> rendererDeviceWithHost(const std::string& host);
    // Family code (`mrType`) of the current renderer's device; empty without one.
    virtual std::optional<int32_t> currentRendererFamily();
    // The current renderer's alias; empty without one.
    virtual std::string currentRendererAlias();

    virtual std::string mappedPath(const std::string& path, const OVLHTTPReceiver* device);
    virtual std::string mappedContentType(const std::string& type, const OVLHTTPReceiver* device);
    virtual bool isWorkaroundEnabled(const std::string& name, const OVLHTTPReceiver* device);
    // Only some receivers fill both values; empty otherwise.
    virtual std::optional<std::pair<std::string, std::string>> getContentType(const std::string& forContentType,
                                                                              const OVLHTTPReceiver* device);

    virtual std::optional<std::string> dlnaExtensionsForFileAtPath(const std::string& path,
                                                                   const std::string& alias);
    virtual std::optional<std::string> dlnaExtensionsForContentType(const std::string& type);
};

}  // namespace orv
