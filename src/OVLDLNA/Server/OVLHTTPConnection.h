#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "OVLDLNA/Server/OVLHTTPConnectionBase.h"

namespace orv {

// The connection class of the SDK's HTTP server: routes each request by the prefix of its
// URI, remembers its path, content type and DLNA content features, and adds the headers
// receivers expect. Each connection has a process-wide sequence identifier and a dead
// flag, by which client contexts keep one read position per connection.
class OVLHTTPConnection : public OVLHTTPConnectionBase {
public:
    static constexpr const char* kLiveStreamTokenQueryItem = "token";

    OVLHTTPConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const OVLHTTPServerConfig> config,
                      std::weak_ptr<OVLHTTPServer> server);

    // Read from any thread.
    const std::string& sequenceID() const { return sequenceID_; }
    bool isDead() const { return isDead_.load(); }

    // The current request URI, query included; on the connection's strand only.
    const std::string& path() const { return path_; }

protected:
    std::shared_ptr<OVLHTTPResponse> httpResponseForMethod(const std::string& method, const std::string& uri) override;
    std::string preprocessResponse(OVLHTTPMessage& response) override;
    void die() override;

private:
    bool carriesLiveStreamToken(const std::string& uri) const;
    bool carriesToken(const std::string& uri);  // logs a request without it
    std::shared_ptr<OVLHTTPResponse> mirrorResponse(const std::string& method, const std::string& uri);
    std::shared_ptr<OVLHTTPResponse> screenResponse(const std::string& uri, bool resetPosition);
    std::shared_ptr<OVLHTTPResponse> thinStreamSegment(const std::string& uri);
    std::shared_ptr<OVLHTTPResponse> liveHLSPlaylist();
    std::shared_ptr<OVLHTTPResponse> fileResponse(const std::string& method, const std::string& uri);
    std::shared_ptr<OVLHTTPResponse> bundleResource(const std::string& uri);

    // Kept from an earlier request on the same connection until a route sets it again.
    std::optional<std::string> contentType_;
    std::optional<std::string> contentFeatures_;
    std::string path_;
    std::string method_;
    std::atomic<bool> isDead_{false};
    std::string sequenceID_;
};

}  // namespace orv
