#pragma once

#include <nlohmann/json.hpp>

namespace orv {

// One relay message: a JSON object sent as one websocket text frame.
using ZUZRelayMessage = nlohmann::json;

// What relay devices, media pumps and the devices other families build from relay devices
// send through: the relay client.
class ZUZDeviceDelegate {
public:
    virtual ~ZUZDeviceDelegate() = default;
    // Hands one message to the relay; never blocks. A message the relay cannot take now
    // (relay off or connection down) is dropped and false is answered.
    virtual bool sendMesageDict(const ZUZRelayMessage& message) = 0;
    // Bytes handed on and not yet with the relay: queued, or still held by the socket.
    virtual size_t backlogBytes() const { return 0; }
};

}  // namespace orv
