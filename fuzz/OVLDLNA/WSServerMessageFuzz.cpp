// One text a receiver-app connection delivers, as the websocket server routes it on the main
// loop. The first byte picks what is current (a receiver-app device, a Fire TV app found
// through its finder, or nothing) and whether the text comes from the TV; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppDevice.h"
#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLDLNA/Families/RegistryPort.h"
#include "OVLDLNA/Server/WSServer.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace {

constexpr char kTV[] = "192.168.1.20";

class App final : public orv::OVLRendererDevice, public orv::ReceiverAppDevice {
public:
    App(const char* uuid, bool finder) : finder_(finder) {
        setUuid(uuid);
        setHost(kTV);
        setMrType(orv::OVLRendererKind::ReceiverApp);
    }
    orv::OVLRendererKind mrType() const override { return storedMrType(); }
    std::string receiverAppHost() const override { return kTV; }
    void processMessage(const orv::platform::ValueDictionary& message) override { (void)message.size(); }
    // A second name, learnt from the first message that says "init", as an LG app tells it.
    bool acceptsAlternateIdentity(const std::string& uuid, const orv::platform::ValueDictionary& message) override {
        if (alternate_.empty() && message["msg"].stringValue() == "init") alternate_ = uuid;
        return alternate_ == uuid;
    }
    bool routedByFinder() const override { return finder_; }
    bool sendAppInformationUpdate(const orv::platform::ValueDictionary&) override { return true; }

private:
    const bool finder_;
    std::string alternate_;
};

// Only the current receiver matters to the routing.
class Registry final : public orv::RegistryPort {
public:
    DevicePtr current;
    void addMediaRenderer(const DevicePtr&) override {}
    void removeDeviceWithUUID(const std::string&) override {}
    void removeDeviceFromPlt(const DevicePtr&) override {}
    void lookUpRendererNow(const std::optional<std::string>&, const std::optional<std::string>&) override {}
    DevicePtr currentDevice() const override { return current; }
    bool setCurrentDeviceWithUUID(const std::string&, bool) override { return false; }
    void unsetCurrentDevice(bool) override {}
    DevicePtr rendererDeviceWithHost(const std::string&) const override { return nullptr; }
    std::optional<std::string> currentRendererHost() const override { return std::nullopt; }
};

// A family that knows the Fire TV app by its uuid and its TV's address.
class FireTVFamily final : public orv::ReceiverFamily {
public:
    explicit FireTVFamily(std::shared_ptr<App> app) : app_(std::move(app)) {}
    std::optional<bool> claimEnvelope(const std::string& peer, const orv::ReceiverEnvelope& envelope) override {
        if (envelope.uuid != std::optional<std::string>("ftv-uuid")) return std::nullopt;
        return deliver(peer, envelope);
    }
    std::optional<bool> claimEnvelopeByHost(const std::string& peer, const orv::ReceiverEnvelope& envelope) override {
        if (envelope.host != std::optional<std::string>(kTV)) return std::nullopt;
        return deliver(peer, envelope);
    }

private:
    bool deliver(const std::string& peer, const orv::ReceiverEnvelope& envelope) {
        if (peer != app_->receiverAppHost()) return false;
        if (envelope.message) app_->processMessage(*envelope.message);
        return true;
    }
    std::shared_ptr<App> app_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (orv::OVLLogger::instance().setStderrLoggingEnabled(false), true);
    (void)quiet;
    if (size == 0) return 0;
    static boost::asio::io_context io;  // never run: with no address the server does not start
    orv::platform::ManualRunLoop loop;
    orv::platform::NotificationCenter center;
    auto app = std::make_shared<App>("tv-uuid", false);
    auto fireTV = std::make_shared<App>("ftv-uuid", true);
    Registry registry;
    if (data[0] % 3 == 0) registry.current = app;
    else if (data[0] % 3 == 1) registry.current = fireTV;
    std::vector<std::shared_ptr<orv::ReceiverFamily>> families{std::make_shared<FireTVFamily>(fireTV)};
    orv::WSServer::Config config;
    config.ioContext = &io;
    config.mainLoop = &loop;
    config.center = &center;
    config.registry = &registry;
    config.families = [&families] { return families; };
    config.appInformation = [] { return orv::platform::ValueDictionary{{"deviceType", "fuzz"}}; };
    auto server = orv::WSServer::create(std::move(config));
    const std::string peer = (data[0] & 0x80) ? "192.168.1.99" : kTV;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)server->route(peer, text);
    // A second text from the same app, as a learnt name is used by the next message.
    (void)server->route(peer, text);
    loop.runUntilIdle();
    return 0;
}
