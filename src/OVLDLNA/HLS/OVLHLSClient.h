#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/HLS/OVLHLSClientContext.h"

namespace orv {

// The registry of client contexts, keyed by the identifier that ends their local URLs
// ("/hls/", "/hls_native/", "/mirror/"). The SDK's root makes one; its contexts load
// playlists and segments through the client it is handed and read their settings from
// `settings` (which outlives them; none: the defaults).
class OVLHLSClient {
public:
    explicit OVLHLSClient(std::shared_ptr<platform::HttpClient> http, platform::UserDefaults* settings = nullptr);
    OVLHLSClient(const OVLHLSClient&) = delete;
    OVLHLSClient& operator=(const OVLHLSClient&) = delete;

    std::shared_ptr<OVLHLSClientContext> createContextWithPlaylistURL(const std::string& playlistURL,
                                                                      const std::string& rendererAlias);
    std::shared_ptr<OVLHLSClientContext> contextWithID(const std::string& contextID) const;
    // Closes and removes every registered context: one playback runs at a time.
    void closeContextWithID(const std::string& contextID);

private:
    void addContext(const std::shared_ptr<OVLHLSClientContext>& context);
    static std::string generateIDForContext(const OVLHLSClientContext& context, long counter);

    const std::shared_ptr<platform::HttpClient> http_;
    platform::UserDefaults* const settings_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<OVLHLSClientContext>> contexts_;
};

}  // namespace orv
