#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv {

// Local "/hlswrapper/" URLs for remote HLS resources, for receivers that cannot fetch the
// origin themselves. A proxy URL carries the remote URL in "src" and, beside it, this run's
// signature of it: the server fetches only what it handed out, so it is no open proxy.
class HLSm3u8Proxy {
public:
    static constexpr const char* kSourceQueryItem = "src";
    static constexpr const char* kSignatureQueryItem = "sig";
    // Present when the media itself lives on this host or its link: only then may the
    // fetches it leads to go there.
    static constexpr const char* kLocalQueryItem = "local";

    struct Target {
        std::string url;
        bool allowLocal = false;
    };

    // `serverURL` is the local server whose "/hlswrapper/" route serves the URLs
    // ("http://<address>:<port>"); empty while none runs.

    // The proxy URL of a remote URL; empty while no server runs. Never probes the origin.
    static std::string encodeToLocalURL(const std::string& serverURL, const std::string& remoteURL,
                                        bool checkforProxy);
    // As above, but a URL marked "OVLNoProxy" whose origin allows cross-origin GETs from
    // anywhere comes back unchanged. Answers on the HTTP client's thread.
    static void encodeToLocalURL(const std::string& serverURL, const std::string& remoteURL, bool checkforProxy,
                                 std::function<void(std::string)> completion);
    // The remote URL of a proxy URL (or of its path and query) that this run issued.
    static std::optional<std::string> decodeTORemoteURL(const std::string& proxyURL);
    static std::optional<Target> decodeTarget(const std::string& proxyURL);
    // Whether the origin answers a cross-origin preflight with "Access-Control-Allow-Origin: *".
    static void providesCORS(const std::string& url, std::function<void(bool)> completion);
    // Fetches a proxied playlist and points every URI in it back through the proxy; empty
    // when the fetch fails or the body is no UTF-8 playlist.
    static void proxyDataForM3U8URL(const std::string& serverURL, const std::string& proxyURL,
                                    std::function<void(std::optional<platform::Bytes>)> response);

    // The proxy URL of `remoteURL` carrying the given scope (used by the rewriting).
    static std::string encodeTarget(const std::string& serverURL, const Target& target);
    // Every URI of a playlist text, resolved against `playlistURL`, as a proxy URL.
    static std::optional<std::string> rewritePlaylist(const std::string& serverURL, const std::string& text,
                                                      const std::string& playlistURL, bool allowLocal);
};

}  // namespace orv
