#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "OVLCommon/OVLNetworking.h"
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLDLNA/Server/WSServer.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "fakes/FacadeRoot.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "fakes/FakeLGTV.h"
#include "fakes/FakeNetworkFacts.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/NodePeer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PrivatePulseDaemon.h"
#include "fakes/PythonPeer.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/TestFolder.h"
#include "fakes/ScreenOnALan.h"
#include "fakes/SourceTree.h"
#include "fakes/TonePlayer.h"
#include "fakes/UPnPRendererRegistry.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/PulseAudioClient.h"
#include "platform/SecretStore.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kLGTVUUID[] = "6b7c8d9e-1111-2222-3333-webos0000001";

// The application's road to an LG TV that runs the receiver app: our SSDP search finds the
// TV (its announcer and its control service in a network namespace), we pair with the PIN
// it shows, the app list shows our app, and mirroring started through the facade closes and
// launches the app, which connects back to the websocket server from the TV's address, is
// told what to load, pulls it from our HTTP server and hands it to ffprobe to decode. A tone
// plays into the sound device of a private pulseaudio daemon while the screen is mirrored.
class MirroringLGReceiverApp : public ::testing::Test {
protected:
    void TearDown() override {
        sdkRoot_.reset();
        if (finder_) finder_.reset();
        registryPort_.forwardTo(nullptr);
        registry_.reset();
        upnp_.reset();
        network_.stop();
        if (http_) http_->hlsClient->closeContextWithID("");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // Mirrors to a TV of that webOS version; CMAF above 3.49.
    void mirrorTo(const std::string& osVersion, bool cmaf);

    std::filesystem::path dir_;
    std::unique_ptr<fakes::TestServer> http_;
    fakes::FakeNetworkFacts facts_;
    platform::ManualRunLoop networkTimers_;
    platform::AsioRunLoop network_{"lg-app-network"};
    std::unique_ptr<fakes::LiveEngineRig> rig_;
    std::unique_ptr<fakes::UPnPRendererRegistry> upnp_;
    // The family reports to the registry made after it.
    fakes::RecordingRegistryPort registryPort_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    std::shared_ptr<WSServer> server_;
    std::shared_ptr<LGTVWSFinderImpl> finder_;
    // The SDK root's settings, the test's own.
    fakes::ScratchSettings sdkSettings_;
    std::unique_ptr<OVLSDKRoot> sdkRoot_;
};

void MirroringLGReceiverApp::mirrorTo(const std::string& osVersion, bool cmaf) {
    using fakes::PythonPeer;
    if (!PythonPeer::hasModule("websockets")) ORV_PEER_UNAVAILABLE("python3-websockets is not installed");
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
    std::string why;
    auto scene = fakes::ScreenOnALan::create(why, 0x30A060);
    if (!scene) ORV_PEER_UNAVAILABLE(why);
    auto& lan = scene->lan;

    // The TV at its own address: its announcer, its control service and the app.
    const std::string tvAddress = lan->peerAddress();
    auto announcer =
        fakes::NodePeer::start("lgtv", "ssdp-tv.js", {"--uuid", kLGTVUUID}, "node-ssdp", &why, "listening", lan->name());
    if (!announcer) ORV_PEER_UNAVAILABLE(why);
    auto tv = fakes::FakeLGTV::start(&why, lan->name(), tvAddress, osVersion);
    if (!tv) ORV_PEER_UNAVAILABLE(why);
    // A probe that finds no codec leaves its bytes here.
    const std::string probes = fakes::keptTestFolder("orv-failed-probes").string();
    auto app = PythonPeer::start("receiver-app/app.py",
                                 {"--uuid", tvAddress, "--auto", "--lg", "--probe", "600000", "--pulls", "90",
                                  "--report", "0.5", "--lag", "4", "--ahead", "6", "--keep", probes},
                                 &why, lan->name());
    ASSERT_TRUE(app) << why;

    char pattern[] = "/tmp/orv-lg-app-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    platform::SecretStore secrets(dir_ / "secrets.json");
    // Sound on, into the virtual device of a pulseaudio daemon of our own.
    fakes::PrivatePulseDaemon daemon(dir_ / "pulse");
    if (!daemon.isRunning()) ORV_PEER_UNAVAILABLE("pulseaudio cannot be started: " + daemon.log());
    platform::UserDefaults soundDefaults(dir_ / "defaults.json");
    soundDefaults.setBool(AudioDriverManager::kEnableAudioKey, true);
    AudioDriverManager::Options driverOptions;
    driverOptions.defaults = &soundDefaults;
    driverOptions.applicationSupportDirectory = dir_ / "support";
    driverOptions.resourcesDirectory = fakes::sourceResourcesDir();
    auto drivers = std::make_shared<AudioDriverManager>(driverOptions);
    ASSERT_TRUE(drivers->isSystemAudioEnabled());

    facts_.setInterfaces(std::vector{fakes::FakeNetworkFacts::ipv4("ovh", 2, lan->hostAddress(), "255.255.255.252")});

    rig_ = std::make_unique<fakes::LiveEngineRig>("LG webOS TV", "LGTVNative", cmaf);
    auto& mainLoop = rig_->mainLoop;
    // The device's report times and the stream's times are read from one host clock.
    mainLoop.manualClock().set(platform::Clock::system().now());
    auto capabilities = OVLRendererCapabilitiesManager::create({});
    capabilities->setDevicesListFromData(OVLEmbeddedCapabilitiesData());
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->lg = true;

    http_ = std::make_unique<fakes::TestServer>();
    auto& http = *http_;
    http.config.listenAddress = lan->hostAddress();
    http.config.wifiIPAddress = [address = lan->hostAddress()] { return std::optional<std::string>(address); };
    OVLPlaybackTask::Services tasks;
    tasks.hlsClient = http.hlsClient;
    tasks.http = http.http;
    tasks.httpServerURL = [&http] { return http.server->serverURL(); };
    tasks.liveStreamToken = [&http] { return http.server->liveStreamToken(); };

    // The family as the SDK's root wires it, on the test's loops and addresses.
    network_.start();
    WSServer::Config ws;
    ws.center = &platform::NotificationCenter::defaultCenter();
    ws.ioContext = &http.net.ioContext();
    ws.mainLoop = &mainLoop;
    ws.wifiIPAddress = [address = lan->hostAddress()] { return std::optional<std::string>(address); };
    ws.registry = &registryPort_;
    ws.families = [this] {
        return finder_ ? std::vector<std::shared_ptr<ReceiverFamily>>{finder_} : std::vector<std::shared_ptr<ReceiverFamily>>();
    };
    server_ = WSServer::create(std::move(ws));
    LGTVWSFinderImpl::Config config;
    config.loop = &mainLoop;
    config.discovery.io = &network_.ioContext();
    config.discovery.http = std::make_shared<platform::CurlHttpClient>();
    config.discovery.search.interfaceAddress = lan->hostAddress();
    auto& device = config.device;
    device.secrets = &secrets;
    device.receiverAppID = fakes::FakeLGTV::kAppID;
    device.applicationName = "Orvanelle";
    device.tvPort = tv->port();
    device.makeSocket = [this, &mainLoop](const std::string& host, uint16_t port, const std::optional<std::string>& pin,
                                          std::weak_ptr<LGSRWebSocketDelegate> delegate) {
        LGSRWebSocket::Config c;
        c.io = &network_.ioContext();
        c.delegateLoop = &mainLoop;
        c.host = host;
        c.port = port;
        c.pinnedKeySHA256 = pin;
        return LGSRWebSocket::create(c, std::move(delegate));
    };
    device.registry = &registryPort_;
    device.appServer = [weak = std::weak_ptr(server_)] { return weak.lock(); };
    device.httpServerURL = [&http] { return http.server->serverURL(); };
    device.liveStreamToken = [&http] { return http.server->liveStreamToken(); };
    device.appInformation = [] { return platform::ValueDictionary{{"deviceType", "desktop"}}; };
    device.postProgress = [](const std::shared_ptr<LGTVWSDevice>& d, const platform::ValueDictionary& info) {
        platform::NotificationCenter::defaultCenter().post("OVLLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia",
                                                           std::static_pointer_cast<OVLRendererDevice>(d), info);
    };
    finder_ = LGTVWSFinderImpl::create(std::move(config));
    upnp_ = std::make_unique<fakes::UPnPRendererRegistry>(mainLoop, lan->hostAddress(),
                                                          [this](OVLMediaControllerWrapper::Services& s) {
                                                              s.finders.add(&OVLFamilyFinders::lg, std::shared_ptr<LGTVWSFinder>(finder_));
                                                          });
    upnp_->renderers.finders.add(&OVLFamilyFinders::lg, std::shared_ptr<LGTVWSFinder>(finder_));
    upnp_->renderers.capabilities = capabilities;
    upnp_->renderers.copyState = [this](int32_t state) {
        if (sdkRoot_) sdkRoot_->devicesAndMedia().copyState(state);
    };
    upnp_->renderers.makePlaybackTask = OVLPlaybackTask::maker(std::move(tasks));
    registry_ = upnp_->registry;
    registryPort_.forwardTo(registry_.get());
    // The device times the app's reports by the main loop's clock and the stream is timed by
    // the system's: the loop's clock keeps up with the system's, however long the test's own
    // steps between two pumps took on a busy machine.
    auto pumpUntil = [&mainLoop](const std::function<bool()>& done, std::chrono::milliseconds limit = fakes::kPatience) {
        return fakes::waitUntil(
            [&] {
                const auto behind = platform::Clock::system().now() - mainLoop.clock().now();
                if (behind.count() > 0) mainLoop.advance(behind);
                mainLoop.runUntilIdle();
                return done();
            },
            limit, std::chrono::milliseconds(20));
    };

    // The facade's SDK, over this registry and the server made below, with the family switched
    // on: made before the registry knows the TV, which its network announcement would drop.
    sdkRoot_ = fakes::makeFamilyFacadeRoot(mainLoop, *sdkSettings_, facts_, networkTimers_, registry_, [&http] { return http.server; },
                                           features, fakes::ServiceManagerStart::ByTheTest);
    ASSERT_EQ(sdkRoot_->networking().wifiIPAddress(), lan->hostAddress());

    // Our search finds the TV; the TV shows a PIN, which the user types.
    fakes::LogCapture log;
    finder_->startWebOSSearch();
    ASSERT_TRUE(pumpUntil([&] { return !finder_->devices().empty(); })) << "the TV did not answer our search\n"
                                                                          << log.text();
    auto lg = finder_->devices().front();
    EXPECT_EQ(lg->host(), tvAddress);
    // The application's receiver check pairs first.
    std::optional<bool> installed;
    lg->isNativePlayerInstalled([&](bool ok) { installed = ok; });
    ASSERT_TRUE(pumpUntil([&] { return tv->peer().count("pinShown") > 0; })) << log.text();
    lg->sendPin(fakes::FakeLGTV::kPIN, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return installed.has_value(); })) << log.text();
    EXPECT_TRUE(*installed);
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& d : registry_->rendererDevices())
            if (d == lg && d->alias() == "LGTVNative") return true;
        return false;
    })) << log.text();
    EXPECT_EQ(lg->doesSupportCMAF(), cmaf);
    rig_->device = lg;

    MirroringEngine::Dependencies deps = rig_->dependenciesThroughFacade();
    deps.makePipeline =
        fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware(), drivers);
    auto engine = MirroringEngine::create(std::move(deps));
    http.config.delegate = [weak = std::weak_ptr<MirroringEngine>(engine)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    http.start();
    sdkRoot_->serviceManager()->start();
    ASSERT_TRUE(pumpUntil([&] { return server_->started(); }));
    // The facade publishes the app's reports; the engine follows them.
    auto follow = [&] {
        auto& facade = sdkRoot_->devicesAndMedia();
        const int32_t state = facade.transportState();
        if (state == 1 || state == 3) rig_->transportState.set(state);
        rig_->trackPosition.set(facade.trackPosition());
        return true;
    };

    engine->startMirroring();
    mainLoop.runUntilIdle();
    // The app is closed and launched again with the websocket server's address.
    std::optional<json> launched;
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& e : tv->peer().eventsNamed("launched")) launched = e;
        return launched.has_value();
    })) << log.text();
    EXPECT_GE(tv->peer().count("closedApp"), 1u);
    const auto params = (*launched)["params"];
    EXPECT_EQ(params.value("tvIp", ""), tvAddress);
    const std::string serverURL = fmt::format("ws://{}:{}", params.value("ip", ""), params.value("port", ""));
    // The session records the virtual device once it is the output: the tone goes there.
    ASSERT_TRUE(pumpUntil([&] {
        auto pulse = platform::PulseAudioClient::connect();
        return pulse && pulse->defaultSinkName() == AudioDriverManager::kAudioDriverSinkName;
    })) << log.text();
    fakes::TonePlayer tone;
    ASSERT_TRUE(tone.start(dir_, AudioDriverManager::kAudioDriverSinkName, 30));
    ASSERT_TRUE(app->send({{"cmd", "connect"}, {"url", serverURL}, {"bind", tvAddress}}));

    std::vector<json> instructions;
    auto takeInstructions = [&] { instructions = app->receivedObjects(); };
    auto named = [&](const std::string& word) {
        std::vector<json> found;
        for (const auto& j : instructions)
            if (j.value("instruction", "") == word) found.push_back(j);
        return found;
    };
    ASSERT_TRUE(pumpUntil([&] {
        follow();
        takeInstructions();
        return !named("PLAY").empty();
    })) << log.text();
    ASSERT_FALSE(named("LOAD").empty());
    const auto load = named("LOAD").front();
    EXPECT_EQ(named("UPDATE").front().value("deviceType", ""), "desktop");
    if (cmaf) {
        EXPECT_EQ(load.value("url", ""), fmt::format("http://{}:{}/spiegel?token={}", lan->hostAddress(), http.port(),
                                                     http.server->liveStreamToken()));
        EXPECT_EQ(load.value("type", ""), "video/mp4");
    } else {
        EXPECT_EQ(load.value("url", "").rfind(fmt::format("http://{}:{}/mirror/", lan->hostAddress(), http.port()), 0),
                  0u)
            << load.dump();
        EXPECT_EQ(load.value("type", ""), "TS");
    }

    std::optional<json> probe;
    ASSERT_TRUE(pumpUntil(
        [&] {
            follow();
            probe = app->latest([](const json& e) { return e.value("event", "") == "probe"; });
            return probe.has_value();
        }))
        << log.text();
    EXPECT_GT(probe->value("bytes", 0), 0) << probe->dump();
    if (cmaf) {
        // Whenever the app asked, what it got starts with what a decoder needs.
        const auto boxes = probe->value("boxes", json::array());
        EXPECT_EQ(boxes.empty() ? json() : boxes.front(), "ftyp")
            << "the probed bytes start with the boxes " << boxes.dump() << ", their first chunks (sequence, flags) "
            << probe->value("chunks", json::array()).dump() << "; " << probe->dump();
        // Each response ends with a whole frame.
        EXPECT_EQ(probe->value("unfinishedFrameBytes", -1), 0) << probe->dump();
    }
    const auto frames = probe->value("frames", json::object());
    EXPECT_GT(frames.value("h264", 0), 0) << "the probed bytes are kept in " << probe->value("kept", json()).dump()
                                          << "; " << probe->dump();
    EXPECT_GT(frames.value("aac", 0), 0) << probe->dump();
    // The tone gives about 11,600; silence about 0.
    EXPECT_GT(probe->value("loudness", 0.0), 8000.0) << probe->dump();

    // The app plays and reports a position that lags; on the CMAF road the device's skip
    // advice, which the frame processor reads at each report, makes it skip ahead.
    EXPECT_TRUE(pumpUntil([&] { return follow() && sdkRoot_->devicesAndMedia().transportState() == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return follow() && lg->latency().lastKnownPosition > 0; })) << log.text();
    if (cmaf) {
        // The margin the session settles on depends on how well this machine keeps up (a slow
        // one moves to a tier with a wider margin): the app lags beyond whatever margin holds.
        double lag = 4;
        EXPECT_TRUE(pumpUntil([&] {
            const double margin = lg->playbackAccelerationMarginSec();
            if (lag < margin + 2) {
                lag = margin + 4;
                app->send({{"cmd", "lag"}, {"seconds", lag}});
            }
            return follow() && log.contains("accelerating by 0.2500 sec");
        })) << log.text();
    }

    // Stopped: the app is told, reports "stopped", and the device closes it.
    const size_t closes = tv->peer().count("closedApp");
    engine->stopMirroring();
    EXPECT_TRUE(pumpUntil([&] {
        follow();
        takeInstructions();
        return !named("STOP").empty();
    })) << log.text();
    EXPECT_TRUE(pumpUntil([&] { return tv->peer().count("closedApp") > closes; })) << log.text();
}

TEST_F(MirroringLGReceiverApp, ACMAFTVDecodesTheSpiegelRouteAndItsReportsMoveTheSkipAdvice) { mirrorTo("5.2.0", true); }

TEST_F(MirroringLGReceiverApp, AnOlderTVDecodesTheTransportStreamRoute) { mirrorTo("3.0", false); }

}  // namespace
}  // namespace orv
