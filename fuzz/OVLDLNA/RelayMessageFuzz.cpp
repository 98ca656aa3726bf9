// A relay message as the relay client takes it, with one player already known so that
// information responses, playback states and proxy changes reach a device.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "OVLCommon/OVLLogger.h"
#include "platform/ManualRunLoop.h"

namespace {

struct NoLink final : orv::ZUZRelayLink {
    Listener listener;
    void open() override { listener.didOpen(); }
    void send(std::string, bool) override {}
    void close() override {}
    void receiveNext() override {}
    size_t pendingBytes() const override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (orv::OVLLogger::instance().setStderrLoggingEnabled(false), true);
    (void)quiet;
    orv::platform::ManualRunLoop loop;
    orv::ZUZFinderImpl::Config config;
    config.endpoint = "wss://relay.invalid";
    orv::ZUZFinderImpl::Services services;
    services.relayQueue = &loop;
    services.linkFactory = [](orv::ZUZRelayLink::Listener listener) {
        auto link = std::make_shared<NoLink>();
        link->listener = std::move(listener);
        return link;
    };
    services.mainLoop = &loop;
    services.device.pump.timerLoop = &loop;
    services.device.pump.pullLoop = &loop;
    auto finder = orv::ZUZFinderImpl::create(config, services);
    loop.runUntilIdle();
    // Peers count only in a session we joined.
    finder->connectToDeviceWithSessionID("S");
    finder->didReceiveMessage(R"({"PEERS": [{"connection": "p1", "roles": ["player", "playerproxy"]}], "SESSION_ID": "S"})");
    finder->didReceiveMessage(std::string(reinterpret_cast<const char*>(data), size));
    loop.runUntilIdle();
    finder->disconnectWS();
    return 0;
}
