/*
 * Answers the receiver's keep-alive: one PING when the channel connects, and a PONG for any text
 * that contains PING anywhere, found by substring search rather than JSON parsing.
 */
#include "OVLDLNA/Cast/OCHeartbeatChannel.h"

#include "OVLDLNA/Cast/OCConstants.h"

namespace orv {

OCHeartbeatChannel::OCHeartbeatChannel() : OCCastChannel(kOCHeartbeatNamespace) {}

std::shared_ptr<OCHeartbeatChannel> OCHeartbeatChannel::create() {
    return std::shared_ptr<OCHeartbeatChannel>(new OCHeartbeatChannel());
}

void OCHeartbeatChannel::didReceiveTextMessage(const std::string& message) {
    if (message.find("PING") != std::string::npos) sendTextMessage(R"({"type":"PONG"})");
}

void OCHeartbeatChannel::didConnect() { sendTextMessage(R"({"type":"PING"})"); }

}  // namespace orv
