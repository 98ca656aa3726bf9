#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/Server/OVLHTTPResponse.h"

namespace orv {

class HLSm3u8Proxy;
class OVLHTTPConnection;

// One "/hlswrapper/" request: the remote resource fetched in the background (the
// connection waits with its headers, nothing waits on a thread), then handed out from the
// front. A fetch that fails answers 502.
class OVLCCHLSProxyResponse final : public OVLHTTPResponse {
public:
    // Empty when the URI carries no proxy URL that `proxy` issued. `serverURL` is the
    // serving server's, which a playlist's URIs are pointed back at.
    static std::shared_ptr<OVLCCHLSProxyResponse> create(std::shared_ptr<const HLSm3u8Proxy> proxy,
                                                         const std::string& encodedURL, std::string serverURL,
                                                         const std::shared_ptr<OVLHTTPConnection>& connection);

    OVLCCHLSProxyResponse(std::shared_ptr<const HLSm3u8Proxy> proxy, std::string encodedURL, std::string serverURL,
                          const std::shared_ptr<OVLHTTPConnection>& connection);

    uint64_t contentLength() override;
    uint64_t offset() override { return 0; }
    void setOffset(uint64_t) override {}
    platform::Bytes readDataOfLength(uint64_t length) override;
    bool isDone() override;
    bool delayResponseHeaders() override;
    int status() override;
    void connectionDidClose() override;

    const std::string& encodedURL() const { return encodedURL_; }

private:
    void start();
    void didFetch(std::optional<platform::Bytes> data);

    const std::shared_ptr<const HLSm3u8Proxy> proxy_;
    const std::string encodedURL_;
    const std::string serverURL_;
    std::mutex mutex_;
    std::weak_ptr<OVLHTTPConnection> connection_;
    bool fetched_ = false;
    bool failed_ = false;
    platform::Bytes data_;
    size_t handedOut_ = 0;
};

}  // namespace orv
