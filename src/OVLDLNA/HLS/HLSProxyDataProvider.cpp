/*
 * Serves the bytes behind a proxy URL. A playlist goes to the proxy, which fetches and rewrites
 * it. Anything else is fetched through the proxy's HTTP client and passed on unchanged. Both paths
 * check the URL's signature first, so a URL the proxy did not issue answers empty.
 */
#include "OVLDLNA/HLS/HLSProxyDataProvider.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <fmt/format.h>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/HLSm3u8Proxy.h"
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"
#include "platform/HttpClient.h"

namespace orv {

bool HLSProxyDataProvider::isPlayListOrManifest(const HLSm3u8Proxy& proxy, const std::string& proxyURL) {
    auto remote = proxy.decodeTORemoteURL(proxyURL);
    if (!remote) return false;
    auto parsed = boost::urls::parse_uri(*remote);
    if (!parsed) return false;
    std::string path = parsed->path();
    for (char& c : path) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Any "m3u8" in the lower-cased path counts, so "/Live/Index.M3U8" is a playlist, while
    // "?format=m3u8" alone is not.
    return path.find("m3u8") != std::string::npos;
}

void HLSProxyDataProvider::proxyURL(const HLSm3u8Proxy& proxy, const std::string& serverURL, const std::string& proxyURL,
                                    std::function<void(std::optional<platform::Bytes>)> response) {
    if (isPlayListOrManifest(proxy, proxyURL)) {
        proxy.proxyDataForM3U8URL(serverURL, proxyURL, std::move(response));
        return;
    }
    auto target = proxy.decodeTarget(proxyURL);
    if (!target) {
        response(std::nullopt);
        return;
    }
    platform::HttpRequest request;
    request.url = target->url;
    request.maxResponseBytes = kMaxResourceBytes;
    // Local hosts are reachable only when the signed target says the media itself lives there.
    request.refuseLocalTargets = !target->allowLocal;
    // Copied for the log line because the request is moved into the client.
    const std::string url = target->url;
    proxy.httpClient()->send(std::move(request), [url, response](platform::HttpResponse answer) {
        // An origin's error page is a failed fetch, not the resource.
        if (!answer.isSuccess()) {
            OVLLogMessage(nullptr, fmt::format("HLS proxy: failed to load {} ({})", OVLCommon::URLForLog(url),
                                               answer.transportOk() ? fmt::format("HTTP {}", answer.status) : answer.error));
            response(std::nullopt);
            return;
        }
        response(std::move(answer.body));
    });
}

}  // namespace orv
