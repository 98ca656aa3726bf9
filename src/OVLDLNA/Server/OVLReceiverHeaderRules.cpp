/*
 * Gives neutral defaults: no receiver is recognised, paths and content types pass through
 * unchanged, no workaround is on and no content-type pair is offered.
 */
#include "OVLDLNA/Server/OVLReceiverHeaderRules.h"

#include "OVLModel/OVLMediaItem.h"

namespace orv {

std::optional<OVLHTTPReceiver> OVLReceiverHeaderRules::rendererDeviceWithHost(const std::string&) {
    return std::nullopt;
}

std::optional<int32_t> OVLReceiverHeaderRules::currentRendererFamily() { return std::nullopt; }

std::string OVLReceiverHeaderRules::currentRendererAlias() { return {}; }

std::string OVLReceiverHeaderRules::mappedPath(const std::string& path, const OVLHTTPReceiver*) { return path; }

std::string OVLReceiverHeaderRules::mappedContentType(const std::string& type, const OVLHTTPReceiver*) {
    return type;
}

bool OVLReceiverHeaderRules::isWorkaroundEnabled(const std::string&, const OVLHTTPReceiver*) { return false; }

std::optional<std::pair<std::string, std::string>> OVLReceiverHeaderRules::getContentType(
    const std::string&, const OVLHTTPReceiver*) {
    return std::nullopt;
}

std::optional<std::string> OVLReceiverHeaderRules::dlnaExtensionsForFileAtPath(const std::string& path,
                                                                              const std::string& alias) {
    // The DLNA feature strings still come from the media model, keyed by path and alias or by
    // content type, so a subclass that overrides only the receiver lookups keeps them.
    return OVLMediaItem::dlnaExtensionsForFileAtPath(path, alias);
}

std::optional<std::string> OVLReceiverHeaderRules::dlnaExtensionsForContentType(const std::string& type) {
    return OVLMediaItem::dlnaExtensionsForContentType(type);
}

}  // namespace orv
