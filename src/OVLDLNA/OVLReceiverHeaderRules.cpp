/*
 * Gives the receiver header rules their neutral answers: no receiver is found by host and no
 * renderer family is current, paths and content types pass through unchanged, no workaround is
 * enabled and no content type is offered. Only the MIME lookup does work of its own, mapping a
 * file extension to a type, while the two DLNA extension lookups forward to the media item's
 * static functions with the same arguments.
 */
#include "OVLDLNA/OVLReceiverHeaderRules.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "OVLModel/OVLMediaItem.h"

namespace orv {

std::optional<OVLHTTPReceiver> OVLReceiverHeaderRules::rendererDeviceWithHost(const std::string&) {
    return std::nullopt;
}

std::optional<int32_t> OVLReceiverHeaderRules::currentRendererFamily() { return std::nullopt; }

std::string OVLReceiverHeaderRules::mappedPath(const std::string& path, const OVLHTTPReceiver*) { return path; }

std::string OVLReceiverHeaderRules::mappedContentType(const std::string& type, const OVLHTTPReceiver*) {
    return type;
}

bool OVLReceiverHeaderRules::isWorkaroundEnabled(const std::string&, const OVLHTTPReceiver*) { return false; }

std::optional<std::pair<std::string, std::string>> OVLReceiverHeaderRules::getContentType(
    const std::string&, const OVLHTTPReceiver*) {
    return std::nullopt;
}

std::string OVLReceiverHeaderRules::mimeTypeForFileAtPath(const std::string& path) {
    // The common media types by extension.
    static const std::map<std::string, std::string> kTypes = {
        {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},      {"png", "image/png"},
        {"gif", "image/gif"},   {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4a-latm"},
        {"m4v", "video/mp4"},   {"mp4", "video/mp4"},        {"mov", "video/quicktime"},
        {"ts", "video/MP2T"},   {"m3u8", "application/vnd.apple.mpegurl"},
        {"html", "text/html"},  {"htm", "text/html"},        {"txt", "text/plain"},
    };
    // The extension comes from std::filesystem without its leading dot and is lower-cased before
    // the lookup, so "/a/B.JPG" looks up "jpg" and gets "image/jpeg"; a path with no extension, or
    // one not in the table such as "x.flac", gets "application/octet-stream".
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = kTypes.find(ext);
    return it != kTypes.end() ? it->second : "application/octet-stream";
}

std::optional<std::string> OVLReceiverHeaderRules::dlnaExtensionsForFileAtPath(const std::string& path,
                                                                              const std::string& alias) {
    return OVLMediaItem::dlnaExtensionsForFileAtPath(path, alias);
}

std::optional<std::string> OVLReceiverHeaderRules::dlnaExtensionsForContentType(const std::string& type) {
    return OVLMediaItem::dlnaExtensionsForContentType(type);
}

}  // namespace orv
