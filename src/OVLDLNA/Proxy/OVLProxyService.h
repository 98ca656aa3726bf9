#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class OVLMediaItem;
class OVLProxyContext;

// The media relay for remote media as the service manager drives it. It prefers port 8081
// and takes the first free one up to 8090.
class OVLProxyService {
public:
    static constexpr unsigned kPreferredPort = 8081;
    static constexpr unsigned kLastPort = 8090;

    virtual ~OVLProxyService() = default;

    // Answers whether it runs; a second start logs "Proxy already running." and answers true.
    virtual bool start() = 0;
    // Closes every relay connection on the network thread and releases the port.
    virtual void stop() = 0;
    // Closes every relay connection from that receiver; the default does nothing.
    virtual void closeAllConnectionsFromHost(const std::string& host) { (void)host; }
    virtual void closeAllConnections() {}
    // A relay URL for the item, valid while the context lives; null without a relay.
    virtual std::shared_ptr<OVLProxyContext> createContextForMediaItem(const std::shared_ptr<OVLMediaItem>& item) {
        (void)item;
        return nullptr;
    }
    virtual bool running() const { return false; }
    // "http://address:port"; empty while there is no local address.
    virtual std::string URLString() const { return {}; }
};

}  // namespace orv
