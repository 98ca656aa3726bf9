#pragma once

#include <string>

#include "platform/Value.h"

namespace orv {

// A receiver record whose TV runs the maker's receiver app, as the websocket server sees it.
// Every call comes on the main loop.
class ReceiverAppDevice {
public:
    virtual ~ReceiverAppDevice() = default;
    // The TV's own address: only a receiver connection from there speaks for this device.
    virtual std::string receiverAppHost() const = 0;
    virtual void processMessage(const platform::ValueDictionary& message) = 0;
    // An envelope naming another identity than the record's uuid or host: whether the
    // device takes it as its own (a TV whose app reports under a second name).
    virtual bool acceptsAlternateIdentity(const std::string& uuid, const platform::ValueDictionary& message) {
        (void)uuid, (void)message;
        return false;
    }
    // The app's connection ended (the server stopped, or the socket closed or failed).
    virtual void wsServerSocketClosed() {}
    // The server has started; the device runs the work it kept for that moment.
    virtual void socketServerReady() {}
    // Fire TV apps name their device in the envelope; the server finds it through the Fire TV
    // finder rather than as the current receiver.
    virtual bool routedByFinder() const { return false; }
    // LG apps: while such a device is current when the server starts, a failing app connection
    // restarts the server, provided the device's app is launched.
    virtual bool restartsServerOnFail() const { return false; }
    virtual bool isReceiverAppLaunched() const { return false; }
};

}  // namespace orv
