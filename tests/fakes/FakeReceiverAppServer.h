#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppServerPort.h"

namespace orv::fakes {

// The receiver-app websocket server as a device sees it, answering what the test set; a text
// goes to `onSend`, whose answer is the send's (none: not sent).
class FakeReceiverAppServer final : public ReceiverAppServerPort {
public:
    bool isStarted = true;
    std::string address;
    uint16_t listenPort = 0;
    bool appConnected = true;
    std::function<bool(const std::string& host, const std::string& text)> onSend;

    bool started() const override { return isStarted; }
    std::string ipadress() const override { return address; }
    uint16_t port() const override { return listenPort; }
    bool connectionEstablished() const override { return appConnected; }
    bool send(const std::string& host, const std::string& text) override { return onSend && onSend(host, text); }
};

}  // namespace orv::fakes
