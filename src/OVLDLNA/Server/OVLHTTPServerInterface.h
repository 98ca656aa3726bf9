#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orv {

// The local HTTP server as the service manager and the facade drive it: one object per
// start, listening on the first port of its range that works.
class OVLHTTPServerInterface {
public:
    virtual ~OVLHTTPServerInterface() = default;

    // Takes the first port of 8080 to 8090 that it can listen on; false with the error
    // text filled in when none works.
    virtual bool start(std::string* error) = 0;
    virtual bool stop() = 0;
    // "http://<local address>:<port>"; empty while not listening.
    virtual std::string serverURL() const = 0;
    virtual uint16_t port() const = 0;
    virtual void setDocumentRoot(std::string root) = 0;
    // The URL of a file below the document root or the bundle; empty for any other path.
    virtual std::optional<std::string> URLForLocalPath(const std::string& path) = 0;
    // The token the live screen routes ask for; empty where the server has none.
    virtual std::string liveStreamToken() const { return {}; }
};

}  // namespace orv
