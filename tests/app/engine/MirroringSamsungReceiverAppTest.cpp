#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinderImpl.h"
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
#include "app/engine/MirroringEngine.h"
#include "fakes/FakeNetworkFacts.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PythonPeer.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/ScreenOnALan.h"
#include "fakes/TestFolder.h"
#include "fakes/TizenTVDescription.h"
#include "fakes/UPnPRendererRegistry.h"
#include "platform/CurlHttpClient.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kTizenTVUUID[] = "5a6b7c8d-0000-1111-2222-tizen0000001";


// The application's road to a Samsung TV that runs the receiver app: our control point finds
// the TV (its SSDP answers, description and REST service in a network namespace), the finder
// wraps it, the application's check finds the app installed, and mirroring started through
// the facade launches the app, which connects back to the websocket server from the TV's
// address, loads the screen route of our HTTP server and hands what it pulls to ffprobe.
class MirroringSamsungReceiverApp : public ::testing::Test {
protected:
    void TearDown() override {
        sdkRoot_.reset();
        finder_.reset();
        registryPort_.forwardTo(nullptr);
        registry_.reset();
        upnp_.reset();
        if (http_) http_->hlsClient->closeContextWithID("");
    }

    // Mirrors to the TV's app, which reports that it takes CMAF or not.
    void mirrorTo(bool cmaf);

    std::unique_ptr<fakes::TestServer> http_;
    fakes::FakeNetworkFacts facts_;
    platform::ManualRunLoop networkTimers_;
    std::unique_ptr<fakes::LiveEngineRig> rig_;
    std::unique_ptr<fakes::UPnPRendererRegistry> upnp_;
    // The family reports to the registry made after it.
    fakes::RecordingRegistryPort registryPort_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    std::shared_ptr<SAMSUNGWSFinderImpl> finder_;
    // The SDK root's settings, the test's own.
    fakes::ScratchSettings sdkSettings_;
    std::unique_ptr<OVLSDKRoot> sdkRoot_;
};

void MirroringSamsungReceiverApp::mirrorTo(bool cmaf) {
    using fakes::PythonPeer;
    if (!PythonPeer::hasModule("websockets")) ORV_PEER_UNAVAILABLE("python3-websockets is not installed");
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
    std::string why;
    auto scene = fakes::ScreenOnALan::create(why);
    if (!scene) ORV_PEER_UNAVAILABLE(why);
    auto& lan = scene->lan;

    // The TV, at its own address: REST service and description on 8001, SSDP, the app.
    const std::string tvAddress = lan->peerAddress();
    auto tv = PythonPeer::start("samsung-tv/rest.py", {"--address", tvAddress, "--port", "8001"}, &why, lan->name());
    ASSERT_TRUE(tv) << why;
    auto answer = [&](PythonPeer& peer, const char* method, const std::string& path, const std::string& body,
                      const char* type = "application/json") {
        return peer.command({{"cmd", "answer"}, {"method", method}, {"path", path}, {"status", 200},
                             {"body", body}, {"contentType", type}});
    };
    const std::string name = "Living Room Tizen";
    ASSERT_TRUE(answer(*tv, "GET", "/desc.xml", fakes::tizenTVDescription(name, kTizenTVUUID), "text/xml"));
    ASSERT_TRUE(answer(*tv, "GET", "/scpd.xml",
                       R"(<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><serviceStateTable/></scpd>)",
                       "text/xml"));
    const std::string appPath = "/api/v2/applications/Kq7WdLx3Pe.Orvanelle";
    ASSERT_TRUE(answer(*tv, "GET", appPath, R"({"id":"Kq7WdLx3Pe.Orvanelle","running":false})"));
    ASSERT_TRUE(answer(*tv, "POST", appPath, R"({"ok":true})"));
    auto ssdp = PythonPeer::start("samsung-tv/ssdp.py",
                                  {"--address", tvAddress, "--location",
                                   fmt::format("http://{}:8001/desc.xml", tvAddress), "--uuid", kTizenTVUUID},
                                  &why, lan->name());
    ASSERT_TRUE(ssdp) << why;
    // A probe that finds no codec leaves its bytes here.
    const std::string probes = fakes::keptTestFolder("orv-failed-probes").string();
    std::vector<std::string> appArgs = {"--uuid", tvAddress, "--auto", "--probe", "400000", "--keep", probes};
    if (cmaf) appArgs.push_back("--cmaf");
    auto app = PythonPeer::start("receiver-app/app.py", appArgs, &why, lan->name());
    ASSERT_TRUE(app) << why;

    // The maker's web service: the support list and the sender directory, on our loopback.
    auto maker = PythonPeer::start("samsung-tv/rest.py", {"--address", "127.0.0.1"}, &why);
    ASSERT_TRUE(maker) << why;
    const std::string makerURL = fmt::format("http://127.0.0.1:{}", maker->seen.back().value("port", 0));
    ASSERT_TRUE(answer(*maker, "GET", "/samsungNativeAppSupportList_MAC_v2.json", R"(["Y2018","Y2019"])"));
    ASSERT_TRUE(answer(*maker, "GET", "/write", "OK"));

    // This machine's address is our end of the pair from the start, so no address change
    // reloads the registry midway.
    facts_.setInterfaces(std::vector{fakes::FakeNetworkFacts::ipv4("ovh", 2, lan->hostAddress(), "255.255.255.252")});

    // A CMAF session stands for a later one, built once the app has said it takes CMAF.
    rig_ = std::make_unique<fakes::LiveEngineRig>(name, "SamsungTVNative", cmaf);
    auto& mainLoop = rig_->mainLoop;
    auto capabilities = OVLRendererCapabilitiesManager::create({});
    capabilities->setDevicesListFromData(OVLEmbeddedCapabilitiesData());
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->samsung = true;

    // The TV's records hold the websocket server, which runs on this server's network thread,
    // so the server outlives them.
    http_ = std::make_unique<fakes::TestServer>();
    auto& http = *http_;
    http.config.listenAddress = lan->hostAddress();
    http.config.wifiIPAddress = [address = lan->hostAddress()] { return std::optional<std::string>(address); };
    OVLPlaybackTask::Services tasks;
    tasks.hlsClient = http.hlsClient;
    tasks.http = http.http;
    tasks.httpServerURL = [&http] { return http.server->serverURL(); };
    tasks.liveStreamToken = [&http] { return http.server->liveStreamToken(); };
    // The family as the SDK wires it, on the test's loops and addresses; the registry comes
    // after it, as in the application.
    auto& registry = registry_;
    WSServer::Config ws;
    ws.center = &platform::NotificationCenter::defaultCenter();
    ws.ioContext = &http.net.ioContext();
    ws.mainLoop = &mainLoop;
    ws.wifiIPAddress = [address = lan->hostAddress()] { return std::optional<std::string>(address); };
    ws.registry = &registryPort_;
    SAMSUNGWSFinderImpl::Config config;
    auto& device = config.device;
    device.mainLoop = &mainLoop;
    device.center = &platform::NotificationCenter::defaultCenter();
    device.http = std::make_shared<platform::CurlHttpClient>();
    device.server = [server = WSServer::create(std::move(ws))] { return server; };
    device.senderDirectoryURL = makerURL;
    device.httpServerURL = [&http] { return http.server->serverURL(); };
    device.liveStreamToken = [&http] { return http.server->liveStreamToken(); };
    // Nothing in the settings: what the app is told comes from the engine.
    auto appInfo = std::make_shared<ReceiverAppInfoSource>();
    device.receiverAppInfo = appInfo;
    device.registry = &registryPort_;
    config.supportListURL = makerURL;
    finder_ = SAMSUNGWSFinderImpl::create(std::move(config));
    finder_->start();
    upnp_ = std::make_unique<fakes::UPnPRendererRegistry>(
        mainLoop, lan->hostAddress(),
        [this](OVLMediaControllerWrapper::Services& s) {
            s.finders.add(&OVLFamilyFinders::samsung, std::shared_ptr<SAMSUNGWSFinder>(finder_));
        });
    auto& renderers = upnp_->renderers;
    renderers.finders.add(&OVLFamilyFinders::samsung, std::shared_ptr<SAMSUNGWSFinder>(finder_));
    renderers.capabilities = capabilities;
    renderers.copyState = [this](int32_t state) {
        if (sdkRoot_) sdkRoot_->devicesAndMedia().copyState(state);
    };
    renderers.makePlaybackTask = OVLPlaybackTask::maker(std::move(tasks));
    registry = upnp_->registry;
    registryPort_.forwardTo(registry.get());
    auto pumpUntil = [this](const std::function<bool()>& done, std::chrono::milliseconds limit = fakes::kPatience) { return upnp_->pumpUntil(done, limit); };

    ASSERT_TRUE(pumpUntil([&] { return finder_->samsungNativeAppSupportList().has_value(); }));

    fakes::LogCapture log;
    auto record = upnp_->discover(kTizenTVUUID);
    ASSERT_TRUE(record) << "the TV did not answer our searches\n" << log.text();
    auto samsung = std::dynamic_pointer_cast<SAMSUNGWSDevice>(record);
    ASSERT_TRUE(samsung) << "the finder did not wrap the Tizen renderer";
    EXPECT_EQ(samsung->alias(), "SamsungTV");

    // The application's receiver check finds the app: the TV turns into a receiver-app device.
    std::optional<bool> installed;
    samsung->isNativePlayerInstalled([&](bool ok) { installed = ok; });
    ASSERT_TRUE(pumpUntil([&] { return installed.has_value(); }));
    EXPECT_TRUE(*installed);
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& d : registry->rendererDevices())
            if (d == samsung && d->uuid() == tvAddress && d->alias() == "SamsungTVNative") return true;
        return false;
    })) << log.text();
    rig_->device = samsung;

    MirroringEngine::Dependencies deps = rig_->dependenciesThroughFacade();
    deps.receiverAppInfo = appInfo;
    // The hardware road's encoder (run in software): the software encoder's stream goes over DLNA.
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
    // The facade publishes the app's reports; the engine follows them.
    auto follow = [&] {
        const int32_t state = sdkRoot_->devicesAndMedia().transportState();
        if (state == 1 || state == 3) rig_->transportState.set(state);
        return true;
    };

    engine->startMirroring();
    mainLoop.runUntilIdle();
    // The device publishes our websocket server to the directory, then launches the app.
    std::optional<json> published;
    ASSERT_TRUE(pumpUntil([&] {
        maker->drain();
        for (const auto& e : maker->seen)
            if (e.value("event", "") == "request" && e.value("path", "") == "/write") published = e["query"];
        return published.has_value();
    })) << log.text();
    EXPECT_EQ((*published)["uuid"], tvAddress);
    ASSERT_TRUE(pumpUntil([&] {
        tv->drain();
        for (const auto& e : tv->seen)
            if (e.value("method", "") == "POST" && e.value("path", "") == appPath) return true;
        return false;
    }));
    // The launched app learns the server from the directory and connects from the TV.
    const std::string serverURL =
        fmt::format("ws://{}:{}", (*published)["ip"].get<std::string>(), (*published)["port"].get<std::string>());
    ASSERT_TRUE(app->send({{"cmd", "connect"}, {"url", serverURL}, {"bind", tvAddress}}));

    std::optional<json> load;
    ASSERT_TRUE(pumpUntil([&] {
        follow();
        load = app->latestReceived([](const json& j) { return j.value("instruction", "") == "LOAD"; });
        return load.has_value();
    })) << log.text();
    const std::string url = load->value("url", "");
    if (cmaf) {
        EXPECT_EQ(url, fmt::format("http://{}:{}/spiegel?chunked=true&token={}", lan->hostAddress(), http.port(),
                                   http.server->liveStreamToken()));
    } else {
        EXPECT_EQ(url.rfind(fmt::format("http://{}:{}/mirror/ws/", lan->hostAddress(), http.port()), 0), 0u) << url;
    }
    EXPECT_EQ(load->value("type", ""), "video/vnd.dlna.mpeg-tts");

    std::optional<json> probe;
    ASSERT_TRUE(pumpUntil(
        [&] {
            follow();
            probe = app->latest([](const json& e) { return e.value("event", "") == "probe"; });
            return probe.has_value();
        }))
        << log.text();
    EXPECT_GT(probe->value("bytes", 0), 0) << probe->dump();
    EXPECT_NE(probe->value("codecs", json::array()).dump().find("h264"), std::string::npos)
        << "the probed bytes are kept in " << probe->value("kept", json()).dump() << "; " << probe->dump();
    // The stream never ends inside a frame while the app reads it.
    EXPECT_EQ(probe->value("unfinishedFrameBytes", -1), 0) << probe->dump();
    EXPECT_TRUE(pumpUntil([&] { return follow() && sdkRoot_->devicesAndMedia().transportState() == 1; }));
    // The picture's ratio, known from the session's first frame, reaches the app.
    std::optional<json> ratio;
    EXPECT_TRUE(pumpUntil([&] {
        ratio = app->latestReceived([](const json& j) { return j.contains("aspectRatio"); });
        return ratio.has_value();
    })) << log.text();
    if (ratio) {
        EXPECT_EQ(ratio->value("instruction", ""), "UPDATE") << ratio->dump();
        EXPECT_EQ(ratio->value("aspectRatio", "").rfind("0.5", 0), 0u) << ratio->dump();
    }

    engine->stopMirroring();
    EXPECT_TRUE(pumpUntil([&] {
        follow();
        return app
            ->latest([](const json& e) {
                return e.value("event", "") == "recv" && e.value("text", "") == R"({"instruction":"STOP"})";
            })
            .has_value();
    })) << log.text();
}

TEST_F(MirroringSamsungReceiverApp, TheAppDecodesTheScreenRouteAndIsToldToStop) { mirrorTo(false); }

TEST_F(MirroringSamsungReceiverApp, ACMAFAppDecodesTheChunkedLiveStream) { mirrorTo(true); }

}  // namespace
}  // namespace orv
