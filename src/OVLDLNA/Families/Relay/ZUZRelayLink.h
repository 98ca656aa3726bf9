#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orv {

// The relay client's connection: one websocket to the relay. Opening, sending and closing
// never block; the events arrive on the link's own strand. Incoming messages come one at a
// time: after each, the link reads nothing more until `receiveNext`, so a relay that sends
// faster than we handle waits in its own socket instead of in our memory.
class ZUZRelayLink {
public:
    struct Listener {
        std::function<void()> didOpen;
        std::function<void(std::string text)> didReceiveMessage;
        std::function<void(std::string error)> didFail;  // also a refused connection or handshake
        std::function<void(int code, std::string reason, bool wasClean)> didClose;
    };
    using Factory = std::function<std::shared_ptr<ZUZRelayLink>(Listener listener)>;

    virtual ~ZUZRelayLink() = default;
    virtual void open() = 0;
    // Queued in order; written once the link is open. Dropped after close or failure.
    // `ahead`: a control message, written before the media already queued.
    virtual void send(std::string text, bool ahead) = 0;
    virtual void close() = 0;
    // The last message has been handled: read the next one.
    virtual void receiveNext() = 0;
    // Bytes queued and not yet written, and those the socket still holds: what stands
    // between a message handed on now and the relay.
    virtual size_t pendingBytes() const = 0;
};

}  // namespace orv
