#pragma once

#include <memory>

#include "OVLDLNA/Cast/OCCastChannel.h"

namespace orv {

// Keeps the connection to the receiver platform alive: one PING when it is added, and a
// PONG for every PING. It keeps no timer; a dead connection shows up as a stream event.
class OCHeartbeatChannel final : public OCCastChannel {
public:
    static std::shared_ptr<OCHeartbeatChannel> create();

    void didReceiveTextMessage(const std::string& message) override;
    void didConnect() override;

private:
    OCHeartbeatChannel();
};

}  // namespace orv
