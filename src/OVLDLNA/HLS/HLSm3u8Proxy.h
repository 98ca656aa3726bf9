#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Value.h"

namespace orv {

// Local "/hlswrapper/" URLs for remote HLS resources, for receivers that cannot fetch the
// origin themselves. A proxy URL carries the remote URL in "src" and, beside it, this run's
// signature of it: the server fetches only what it handed out, so it is no open proxy.
// The SDK's root makes one, whose key signs for this run, and hands it to whoever hands out
// such URLs and to the server that honours them.
class HLSm3u8Proxy : public std::enable_shared_from_this<HLSm3u8Proxy> {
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

    // Origins are fetched through `http`.
    explicit HLSm3u8Proxy(std::shared_ptr<platform::HttpClient> http);
    HLSm3u8Proxy(const HLSm3u8Proxy&) = delete;
    HLSm3u8Proxy& operator=(const HLSm3u8Proxy&) = delete;

    const std::shared_ptr<platform::HttpClient>& httpClient() const { return http_; }

    // `serverURL` is the local server whose "/hlswrapper/" route serves the URLs
    // ("http://<address>:<port>"); empty while none runs.

    // The proxy URL of a remote URL; empty while no server runs. Never probes the origin.
    std::string encodeToLocalURL(const std::string& serverURL, const std::string& remoteURL, bool checkforProxy) const;
    // As above, but a URL marked "OVLNoProxy" whose origin allows cross-origin GETs from
    // anywhere comes back unchanged. Answers on the HTTP client's thread.
    void encodeToLocalURL(const std::string& serverURL, const std::string& remoteURL, bool checkforProxy,
                          std::function<void(std::string)> completion) const;
    // The remote URL of a proxy URL (or of its path and query) that this run issued.
    std::optional<std::string> decodeTORemoteURL(const std::string& proxyURL) const;
    std::optional<Target> decodeTarget(const std::string& proxyURL) const;
    // Whether the origin answers a cross-origin preflight with "Access-Control-Allow-Origin: *".
    void providesCORS(const std::string& url, std::function<void(bool)> completion) const;
    // Fetches a proxied playlist and points every URI in it back through the proxy; empty
    // when the fetch fails or the body is no UTF-8 playlist.
    void proxyDataForM3U8URL(const std::string& serverURL, const std::string& proxyURL,
                             std::function<void(std::optional<platform::Bytes>)> response) const;

    // The proxy URL of `remoteURL` carrying the given scope (used by the rewriting).
    std::string encodeTarget(const std::string& serverURL, const Target& target) const;
    // Every URI of a playlist text, resolved against `playlistURL`, as a proxy URL.
    std::optional<std::string> rewritePlaylist(const std::string& serverURL, const std::string& text,
                                               const std::string& playlistURL, bool allowLocal) const;

private:
    std::string signatureOf(const std::string& source, bool allowLocal) const;

    const std::shared_ptr<platform::HttpClient> http_;
    // URLs handed out by an earlier run, or by another proxy, are not honoured.
    std::array<uint8_t, 32> key_{};
};

}  // namespace orv
