#pragma once

#include <cstdint>
#include <string>

namespace orv {

// The receiver-app websocket server as a family's devices use it: where the app is told to
// connect back to, and the texts sent to it.
class ReceiverAppServerPort {
public:
    virtual ~ReceiverAppServerPort() = default;

    virtual bool started() const = 0;
    virtual std::string ipadress() const = 0;
    virtual uint16_t port() const = 0;
    // A receiver app has a connection open.
    virtual bool connectionEstablished() const = 0;
    // One text message to the app connected from `host`; false when none is open.
    virtual bool send(const std::string& host, const std::string& text) = 0;
};

}  // namespace orv
