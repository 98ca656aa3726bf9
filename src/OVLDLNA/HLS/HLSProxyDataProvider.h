#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv {

class HLSm3u8Proxy;

// Fetches what a proxy URL stands for: playlists rewritten, anything else as it comes.
class HLSProxyDataProvider {
public:
    static constexpr size_t kMaxResourceBytes = 64u << 20;

    // Whether the remote resource is a playlist, by the path of the URL the proxy URL
    // carries (its query plays no part).
    static bool isPlayListOrManifest(const HLSm3u8Proxy& proxy, const std::string& proxyURL);
    // Empty when the proxy URL was not issued here, the fetch fails or the origin answers
    // anything but success. A playlist's URIs come back as proxy URLs of `serverURL`.
    static void proxyURL(const HLSm3u8Proxy& proxy, const std::string& serverURL, const std::string& proxyURL,
                         std::function<void(std::optional<platform::Bytes>)> response);
};

}  // namespace orv
