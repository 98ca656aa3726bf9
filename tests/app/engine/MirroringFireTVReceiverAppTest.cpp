#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Server/WSServer.h"
#include "fakes/FacadeRoot.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/MirroringEngine.h"
#include "fakes/FakeNetworkFacts.h"
#include "fakes/JsonLinePeer.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PlayPathRig.h"
#include "fakes/PythonPeer.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/ScreenOnALan.h"
#include "fakes/SourceTree.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kDialUUID[] = "firetv-den-0001";

// The application's road to a Fire TV: our control point finds the TV's DIAL device (an
// independent SSDP responder and the DIAL server in a network namespace), the Fire TV finder
// registers it, the application's launch of the receiver app publishes our websocket server
// to the lookup service and starts the app over DIAL; the app connects back from the TV and
// reports itself connected. Mirroring an X session through the facade then sends the app PLAY
// with the screen route of our HTTP server, which the app pulls and hands to ffprobe.
class MirroringFireTVReceiverApp : public ::testing::Test {
protected:
    void TearDown() override {
        sdkRoot_.reset();
        registryPort_.forwardTo(nullptr);
        playPath_.reset();
        finder_.reset();
        server_.reset();
        wsNetwork_.stop();
    }

    fakes::FakeNetworkFacts facts_;
    platform::ManualRunLoop networkTimers_;
    std::unique_ptr<fakes::LiveEngineRig> rig_;
    platform::AsioRunLoop wsNetwork_{"firetv-ws-network"};
    // The family reports to the registry made after it.
    fakes::RecordingRegistryPort registryPort_;
    std::shared_ptr<WSServer> server_;
    std::shared_ptr<FireTVFinderImpl> finder_;
    std::unique_ptr<fakes::PlayPathRig> playPath_;
    // The SDK root's settings, the test's own.
    fakes::ScratchSettings sdkSettings_;
    std::unique_ptr<OVLSDKRoot> sdkRoot_;
};

TEST_F(MirroringFireTVReceiverApp, TheLaunchedAppIsToldOurServerAndDecodesTheScreen) {
    using fakes::PythonPeer;
    if (!PythonPeer::hasModule("websockets")) ORV_PEER_UNAVAILABLE("python3-websockets is not installed");
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
    const auto ssdpDir = fakes::sourceRoot() / "tests/peers/ssdp";
    if (!std::filesystem::exists(ssdpDir / "node_modules/node-ssdp"))
        ORV_PEER_UNAVAILABLE("npm node-ssdp is not installed (scripts/install-deps)");
    std::string why;
    auto scene = fakes::ScreenOnALan::create(why);
    if (!scene) ORV_PEER_UNAVAILABLE(why);
    auto& lan = scene->lan;

    // The TV, at its own address: its DIAL server, its SSDP answers and description, the app.
    const std::string tvAddress = lan->peerAddress();
    auto dial = fakes::JsonLinePeer::start({"ip", "netns", "exec", lan->name(), PythonPeer::python(),
                                            (fakes::sourceRoot() / "tests/peers/firetv/dial_peer.py").string(),
                                            tvAddress},
                                           &why);
    ASSERT_TRUE(dial) << why;
    ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "stopped"}, {"afterLaunch", "running"}}));
    const std::string appsURL = fmt::format("http://{}:{}/apps/", tvAddress, dial->ready()["port"].get<int>());
    const std::string name = "Den Fire TV";
    const json ssdpConfig = {
        {"address", tvAddress},
        {"interface", lan->peerInterface()},
        {"devices",
         {{{"uuid", kDialUUID}, {"type", "urn:dial-multiscreen-org:device:dial:1"}, {"friendlyName", name},
           {"manufacturer", "Amazon"}, {"modelName", "AFTMM"}, {"applicationURL", appsURL}}}},
    };
    auto ssdp = fakes::JsonLinePeer::start(
        {"ip", "netns", "exec", lan->name(), "node", (ssdpDir / "responder.js").string(), ssdpConfig.dump()}, &why);
    if (!ssdp) ORV_PEER_UNAVAILABLE("SSDP responder: " + why);
    auto app = PythonPeer::start("receiver-app/app.py", {"--probe", "400000"}, &why, lan->name());
    ASSERT_TRUE(app) << why;

    // The maker's lookup service, on our loopback.
    auto lookup = PythonPeer::start("samsung-tv/rest.py", {"--address", "127.0.0.1"}, &why);
    ASSERT_TRUE(lookup) << why;
    const std::string lookupURL = fmt::format("http://127.0.0.1:{}", lookup->seen.back().value("port", 0));
    ASSERT_TRUE(lookup->command(
        {{"cmd", "answer"}, {"method", "GET"}, {"path", "/write"}, {"status", 200}, {"body", "OK"}}));

    // This machine's address is our end of the pair from the start.
    facts_.setInterfaces(std::vector{fakes::FakeNetworkFacts::ipv4("ovh", 2, lan->hostAddress(), "255.255.255.252")});

    rig_ = std::make_unique<fakes::LiveEngineRig>(name, "FIRETVDIAL", false);
    auto& mainLoop = rig_->mainLoop;
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->fireTV = true;

    // The family as the SDK's root wires it, on the test's loop and addresses: the finder
    // takes the discovery's Amazon DIAL devices, the registry passes renderers through it.
    WSServer::Config ws;
    ws.center = &platform::NotificationCenter::defaultCenter();
    ws.ioContext = &wsNetwork_.ioContext();
    ws.mainLoop = &mainLoop;
    ws.wifiIPAddress = [address = lan->hostAddress()] { return std::optional<std::string>(address); };
    ws.registry = &registryPort_;
    ws.families = [this] {
        return finder_ ? std::vector<std::shared_ptr<ReceiverFamily>>{finder_} : std::vector<std::shared_ptr<ReceiverFamily>>();
    };
    wsNetwork_.start();
    server_ = WSServer::create(std::move(ws));
    FireTVFinderImpl::Services f;
    f.device.http = std::make_shared<platform::CurlHttpClient>();
    f.device.loop = &mainLoop;
    f.device.center = &platform::NotificationCenter::defaultCenter();
    f.device.server = [server = server_] { return server; };
    f.device.dialAppName = "tv.orvano.mirror";
    f.device.fireTVSupport = [] { return true; };
    f.device.senderDirectoryURL = lookupURL;
    f.device.registry = &registryPort_;
    finder_ = FireTVFinderImpl::create(std::move(f));
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    playPath_ = std::make_unique<fakes::PlayPathRig>(
        mainLoop, lan->hostAddress(),
        [this](OVLMediaControllerWrapper::Services& s) {
            s.finders.add(&OVLFamilyFinders::fireTV, std::shared_ptr<FireTVFinder>(finder_));
        },
        [this](OVLUPnPService::Config& c) {
            c.mediaControllerHooks.families.add(&OVLFamilyFinders::fireTV, std::shared_ptr<FireTVFinder>(finder_));
        });
    auto& http = playPath_->http;
    playPath_->upnp->renderers.finders.add(&OVLFamilyFinders::fireTV, std::shared_ptr<FireTVFinder>(finder_));
    playPath_->upnp->renderers.copyState = [this](int32_t state) {
        if (sdkRoot_) sdkRoot_->devicesAndMedia().copyState(state);
    };
    registry = playPath_->upnp->registry;
    registryPort_.forwardTo(registry.get());
    auto pumpUntil = [this](const std::function<bool()>& done, std::chrono::milliseconds limit = fakes::kPatience) { return playPath_->pumpUntil(done, limit); };

    fakes::LogCapture log;
    auto record = playPath_->upnp->discover(kDialUUID);
    ASSERT_TRUE(record) << "the TV did not answer our searches\n" << log.text();
    auto fireTV = std::dynamic_pointer_cast<FireTVDevice>(record);
    ASSERT_TRUE(fireTV) << "the DIAL device did not become a Fire TV";
    EXPECT_EQ(fireTV->alias(), "FIRETVDIAL");
    EXPECT_EQ(fireTV->ipAddress(), tvAddress);
    EXPECT_EQ(fireTV->appUrl(), appsURL);
    ASSERT_TRUE(pumpUntil([&] { return server_->started(); }));

    // The application picks the TV and launches its app: our server is published first, then
    // the app is started over DIAL.
    ASSERT_TRUE(registry->setCurrentDeviceWithUUID(kDialUUID, false));
    std::optional<bool> launched;
    fireTV->launchNativePlayerIfRequired([&](bool ok) { launched = ok; });
    std::optional<json> published;
    ASSERT_TRUE(pumpUntil([&] {
        lookup->drain();
        for (const auto& e : lookup->seen)
            if (e.value("event", "") == "request" && e.value("path", "") == "/write") published = e["query"];
        return published.has_value();
    })) << log.text();
    EXPECT_EQ((*published)["uuid"], tvAddress + "_");
    EXPECT_EQ((*published)["ip"], lan->hostAddress());
    EXPECT_EQ((*published)["port"], std::to_string(server_->port()));
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& e : dial->eventsNamed("request"))
            if (e["method"] == "POST" && e["path"] == "/apps/tv.orvano.mirror") return true;
        return false;
    })) << log.text();

    // The started app finds the server in the lookup service, connects from the TV and says so;
    // the launch then counts as done.
    const std::string serverURL =
        fmt::format("ws://{}:{}", (*published)["ip"].get<std::string>(), (*published)["port"].get<std::string>());
    ASSERT_TRUE(app->command({{"cmd", "connect"}, {"url", serverURL}, {"bind", tvAddress}}));
    ASSERT_TRUE(app->command(
        {{"cmd", "send"}, {"text", json{{"host", tvAddress}, {"message", {{"msg", "connected"}}}}.dump()}}));
    ASSERT_TRUE(pumpUntil([&] { return launched.has_value(); })) << log.text();
    EXPECT_TRUE(*launched);
    EXPECT_TRUE(fireTV->isActive());
    rig_->device = fireTV;

    MirroringEngine::Dependencies deps = rig_->dependenciesThroughFacade();
    deps.makePipeline =
        fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware());
    auto engine = MirroringEngine::create(std::move(deps));
    http.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    http.start();
    // The facade's SDK, over this registry and server, with the family switched on.
    sdkRoot_ = fakes::makeFamilyFacadeRoot(mainLoop, *sdkSettings_, facts_, networkTimers_, registry,
                                           [server = http.server] { return server; }, features);
    engine->startMirroring();
    mainLoop.runUntilIdle();

    std::optional<json> play;
    ASSERT_TRUE(pumpUntil([&] {
        play = app->latestReceived([](const json& j) { return j.value("command", "") == "PLAY"; });
        return play.has_value();
    })) << log.text();
    const std::string uri = play->value("uri", "");
    EXPECT_EQ(uri.rfind(fmt::format("http://{}:{}/mirror/", lan->hostAddress(), http.port()), 0), 0u) << uri;
    EXPECT_NE(uri.find("?token=" + http.server->liveStreamToken()), std::string::npos) << uri;

    std::optional<json> probe;
    ASSERT_TRUE(pumpUntil(
        [&] {
            probe = app->latest([](const json& e) { return e.value("event", "") == "probe"; });
            return probe.has_value();
        }))
        << log.text();
    EXPECT_GT(probe->value("bytes", 0), 0) << probe->dump();
    EXPECT_NE(probe->value("codecs", json::array()).dump().find("h264"), std::string::npos) << probe->dump();

    // The app reports that it buffers, then plays; the facade publishes it and the engine,
    // following it, counts the TV as playing instead of timing the start out.
    for (const char* status : {"buffering", "playing"}) {
        ASSERT_TRUE(app->command(
            {{"cmd", "send"}, {"text", json{{"host", tvAddress}, {"message", {{"status", status}}}}.dump()}}));
    }
    EXPECT_TRUE(pumpUntil([&] {
        const int32_t state = sdkRoot_->devicesAndMedia().transportState();
        if (state == 1 || state == 3) rig_->transportState.set(state);
        return engine->currentState() == MirroringEngineState::Mirroring;
    })) << log.text();
    engine->stopMirroring();
    mainLoop.runUntilIdle();
}

}  // namespace
}  // namespace orv
