#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "app/engine/MirroringEngine.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/FakeCloudRelay.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PeerAvailability.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/TestXClient.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application's play path to a player behind the cloud relay: the relay client joins a
// session of the Node relay, the player announced there becomes a receiver in the registry,
// and the engine's play request goes through the registry's playback task to the relay
// device, whose pump streams an Xvfb session through the relay to the player.
class MirroringPlayPathRelay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
        relay = fakes::FakeCloudRelay::start(&whyNot);
        if (!relay) ORV_PEER_UNAVAILABLE(whyNot);
        wire = relay->dir() / "player.mp4";
        fakes::FakeCloudRelay::Player p;
        p.session = "S1";
        p.uuid = "remote-tv";
        p.cmaf = true;
        p.out = wire.string();
        player = relay->startPlayer(p, &whyNot);
        ASSERT_NE(player, nullptr) << whyNot;

        x = fakes::XvfbServer::start(1280, 720);
        ASSERT_TRUE(x);
        x->exportDisplay();
        client = std::make_unique<fakes::TestXClient>(x->displayName());
        client->createWindow(0, 0, 1280, 720, 0x3060C0);
        client->createWindow(200, 150, 400, 300, 0xF0F0F0);

        installRelayPlayPath();
    }

    void TearDown() override {
        if (engine) engine->stopStreamGeneration();
        if (registry) registry->unsetCurrentDevice(false);
        if (finder) finder->disconnectWS();
        registryPort.forwardTo(nullptr);
        registry.reset();
        rig.mainLoop.runUntilIdle();
        work.reset();
        io.stop();
        if (network.joinable()) network.join();
    }

    void installRelayPlayPath() {
        ZUZFinderImpl::Config config;
        config.endpoint = relay->endpoint();
        config.extraCAFile = relay->caFile();
        ZUZFinderImpl::Services zs;
        zs.relayQueue = &relayQueue;
        zs.linkFactory = [this, url = config.endpoint, ca = config.extraCAFile](ZUZRelayLink::Listener listener) {
            return ZUZRelaySocket::create({&io, url, ca}, std::move(listener));
        };
        zs.mainLoop = &rig.mainLoop;
        zs.registry = &registryPort;
        zs.device.notifications = &center;
        zs.device.pump.timerLoop = &relayQueue;
        zs.device.pump.pullLoop = &pullQueue;
        zs.device.pump.delegate = [this]() -> std::shared_ptr<OVLStreamingDelegate> { return engineForPulls.lock(); };
        finder = ZUZFinderImpl::create(std::move(config), std::move(zs));
        finder->start();
        OVLMediaRenderer::Services renderers;
        renderers.center = &platform::NotificationCenter::defaultCenter();
        renderers.mainLoop = &rig.mainLoop;
        renderers.gateway = std::make_shared<OVLNotifications>(rig.mainLoop, *renderers.center);
        renderers.finders.add(&OVLFamilyFinders::zuz, std::shared_ptr<ZUZFinder>(finder));
        OVLPlaybackTask::Services tasks;
        tasks.http = std::make_shared<fakes::FakeHttpClient>();
        tasks.hlsClient = std::make_shared<OVLHLSClient>(tasks.http);
        renderers.makePlaybackTask = OVLPlaybackTask::maker(std::move(tasks));
        renderers.registry = [this] { return registry; };
        renderers.capabilities = OVLRendererCapabilitiesManager::create({});
        OVLMediaControllerWrapper::Services s;
        s.makeRenderer = [renderers](const std::shared_ptr<OVLRendererDevice>& d, std::shared_ptr<UPnPDeviceData>) {
            return OVLMediaRenderer::initWithRendererDevice(d, std::shared_ptr<OVLMediaControllerActions>(), nullptr,
                                                            renderers);
        };
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        s.zuzSupport = [] { return true; };
        s.finders.add(&OVLFamilyFinders::zuz, std::shared_ptr<ZUZFinder>(finder));
        s.gateway = renderers.gateway;
        registry = OVLMediaControllerWrapper::create(nullptr, s);
        registry->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>());
        registryPort.forwardTo(registry.get());
    }

    // Runs the main loop while waiting, as the application's loop would run.
    bool waitOnMain(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return fakes::waitUntil(
            [&] {
                rig.mainLoop.runUntilIdle();
                return done();
            },
            limit, 5ms);
    }
    std::shared_ptr<OVLRendererDevice> registered(const std::string& uuid) const {
        for (const auto& d : registry->rendererDevices())
            if (d->uuid() == uuid) return d;
        return nullptr;
    }
    size_t frames() const { return player->eventsNamed("frame").size(); }
    bool playerSaw(const std::string& command) const {
        for (const auto& e : player->eventsNamed("control"))
            if (e.value("command", "") == command) return true;
        return false;
    }

    void startMirroring() {
        MirroringEngine::Dependencies deps = rig.dependencies();
        deps.isCurrentDeviceCMAF = [this] { return engineTakesCMAF; };
        deps.playMedia = [this](const std::string& url, const MirroringEngine::Device&) {
            registry->setCurrentDeviceWithUUID("zuz:remote-tv", false);
            registry->play(OVLMediaItem::initWithUri(url, std::string("Screen")), nullptr);
        };
        deps.currentDeviceAlias = [this] { return engineAlias; };
        deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(
            softwareEncoder ? fakes::MirroringSessionHarness::softwareEncoderOnly()
                            : fakes::MirroringSessionHarness::sessionEncoderInSoftware());
        engine = MirroringEngine::create(std::move(deps));
        engineForPulls = engine;
        engine->startMirroring();
        rig.mainLoop.runUntilIdle();
    }

    fakes::LiveEngineRig rig{"Relay Player", "ZUZ", true};
    std::unique_ptr<fakes::FakeCloudRelay> relay;
    std::unique_ptr<fakes::NodeScriptPeer> player;
    fs::path wire;
    std::unique_ptr<fakes::XvfbServer> x;
    std::unique_ptr<fakes::TestXClient> client;
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::thread network{[this] { io.run(); }};
    platform::SerialQueue relayQueue{"queue_identifier"};
    platform::SerialQueue pullQueue{"ZUZMediaPumpQueue"};
    platform::NotificationCenter center;
    // The finder reports to the registry made after it, as in the application.
    fakes::RecordingRegistryPort registryPort;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    std::shared_ptr<ZUZFinderImpl> finder;
    std::shared_ptr<MirroringEngine> engine;
    std::weak_ptr<MirroringEngine> engineForPulls;
    bool engineTakesCMAF = true;  // the road the engine's sessions take
    std::string engineAlias = "ZUZ";
    bool softwareEncoder = false;  // libx264, as on a machine without a hardware encoder
};

TEST_F(MirroringPlayPathRelay, ThePlayerDecodesTheMirroredScreenAndStopEndsThePump) {
    finder->connectToDeviceWithSessionID("S1");
    ASSERT_TRUE(waitOnMain([&] { return registered("zuz:remote-tv") != nullptr; }));

    startMirroring();
    ASSERT_TRUE(waitOnMain([&] { return playerSaw("PLAY"); }));
    rig.transportState.setAlways(1);
    // A few seconds of the stream, judged by the stream's own clock.
    ASSERT_TRUE(waitOnMain([&] {
        int64_t first = -1, last = -1;
        for (const auto& e : player->eventsNamed("frame")) {
            if (e.value("flags", 0) & 4) continue;
            if (first < 0) first = e.value("startCTS", int64_t(0));
            last = e.value("startCTS", int64_t(0));
        }
        return first >= 0 && last - first >= 2'000'000;
    }, 60s));
    EXPECT_TRUE(player->eventsNamed("error").empty()) << player->eventsNamed("error").at(0).dump();

    // STOP through the registry's stop task: the player is told and nothing more streams.
    registry->stop();
    ASSERT_TRUE(waitOnMain([&] { return playerSaw("STOP"); }));
    auto device = std::dynamic_pointer_cast<ZUZDevice>(registered("zuz:remote-tv"));
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->isPlaying());
    ASSERT_TRUE(fakes::waitUntil([&] {
        const size_t before = frames();
        std::this_thread::sleep_for(300ms);
        return frames() == before;
    }));
    engine->stopStreamGeneration();

    player->command({{"cmd", "close"}});
    ASSERT_TRUE(player->waitForEvent("closed"));
    const std::string streams = fakes::runCommand(fmt::format(
        "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '{}'", wire.string()));
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
    const std::string decoded = fakes::runCommand(fmt::format(
        "ffmpeg -v error -i '{}' -map 0:v -f null - 2>&1 && echo decoded", wire.string()));
    EXPECT_NE(decoded.find("decoded"), std::string::npos) << decoded;
}

TEST_F(MirroringPlayPathRelay, TheRelayGoingAwayMidStreamNeitherBlocksNorKeepsTheQueue) {
    finder->connectToDeviceWithSessionID("S1");
    ASSERT_TRUE(waitOnMain([&] { return registered("zuz:remote-tv") != nullptr; }));
    startMirroring();
    ASSERT_TRUE(waitOnMain([&] { return frames() >= 10; }, 60s));
    auto device = std::dynamic_pointer_cast<ZUZDevice>(registered("zuz:remote-tv"));
    ASSERT_NE(device, nullptr);
    auto pump = device->streamer();

    relay->kill();
    ASSERT_TRUE(waitOnMain([&] { return finder->linkState() != ZUZFinderImpl::LinkState::Open; }));
    // The main loop keeps running its work while the relay is gone.
    bool ran = false;
    rig.mainLoop.post([&] { ran = true; });
    rig.mainLoop.runUntilIdle();
    EXPECT_TRUE(ran);
    // The pump stops pulling, lets its queue go and ends its timer.
    EXPECT_TRUE(waitOnMain([&] { return pump->isStopped() && pump->pendingMessages() == 0 && !pump->timerRunning(); }));
    EXPECT_FALSE(finder->sendMesageDict({{"action", "scan"}}));
}


// A screen that changes faster than the relay carries: a block of fresh noise every frame.
class NoisyScreen {
public:
    NoisyScreen(const std::string& display, int x, int y, int width, int height)
        : client_(display), width_(width), height_(height) {
        window_ = client_.createWindow(x, y, width, height, 0x000000);
        gc_ = xcb_generate_id(client_.connection());
        xcb_create_gc(client_.connection(), gc_, window_, 0, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~NoisyScreen() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::vector<uint32_t> pixels(size_t(width_) * size_t(height_));
        uint32_t seed = 2463534242u;
        const uint8_t depth = xcb_setup_roots_iterator(xcb_get_setup(client_.connection())).data->root_depth;
        while (!stop_) {
            for (auto& p : pixels) {
                seed ^= seed << 13;
                seed ^= seed >> 17;
                seed ^= seed << 5;
                p = seed & 0xFFFFFF;
            }
            xcb_put_image(client_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, uint16_t(width_),
                          uint16_t(height_), 0, 0, 0, depth, uint32_t(pixels.size() * 4),
                          reinterpret_cast<const uint8_t*>(pixels.data()));
            client_.sync();
            std::this_thread::sleep_for(15ms);
        }
    }

    fakes::TestXClient client_;
    const int width_;
    const int height_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a player made of the stream it received: the decoded pictures' times.
struct DecodedStream {
    size_t frames = 0;
    double span = 0;        // stream seconds from the first decoded picture to the last
    double largestGap = 0;  // between two decoded pictures, after the stream's first second
    size_t errors = 0;      // lines the decoder complained with
    std::string firstErrors;

    static DecodedStream of(const fs::path& file) {
        DecodedStream d;
        std::vector<double> times;
        std::istringstream lines(fakes::runCommand(fmt::format(
            "ffprobe -v quiet -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '{}'", file.string())));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()));
        std::sort(times.begin(), times.end());
        d.frames = times.size();
        if (times.size() > 1) d.span = times.back() - times.front();
        for (size_t i = 1; i < times.size(); ++i)
            if (times[i - 1] - times.front() >= 1.0) d.largestGap = std::max(d.largestGap, times[i] - times[i - 1]);
        std::istringstream complaints(fakes::runCommand(
            fmt::format("ffmpeg -v error -i '{}' -map 0:v:0 -f null - 2>&1", file.string())));
        for (std::string line; std::getline(complaints, line);)
            if (!line.empty() && d.errors++ < 3) d.firstErrors += line + "\n";
        return d;
    }
    double framesPerSecond() const { return span > 0 ? double(frames - 1) / span : 0; }
};

// A screen busier than the relay's pace, on both roads: the session's rate fits what the relay
// carries, and where frames must still go the player resumes at a picture it can decode.
// Judged by what the player decodes over the stream's own time.
TEST_F(MirroringPlayPathRelay, ABusyScreenReachesThePlayerAsAContinuousDecodableStream) {
    const char* seconds = std::getenv("ORV_RELAY_STREAM_SECONDS");  // longer runs for measuring
    const double streamSeconds = seconds ? std::atof(seconds) : 15.0;
    // The relay's own player kind, encoded as on a machine without a hardware encoder.
    engineAlias = "OONTS";
    softwareEncoder = true;
    NoisyScreen noise(x->displayName(), 320, 180, 640, 360);
    for (const bool cmaf : {true, false}) {
        SCOPED_TRACE(cmaf ? "CMAF" : "MPEG-TS");
        if (!cmaf) {
            // The same player, now taking MPEG-TS; a fresh wire.
            engineTakesCMAF = false;
            player->command({{"cmd", "close"}});
            ASSERT_TRUE(player->waitForEvent("closed"));
            player.reset();
            wire = relay->dir() / "player.ts";
            fakes::FakeCloudRelay::Player p;
            p.session = "S1";
            p.uuid = "remote-tv";
            p.cmaf = false;
            p.out = wire.string();
            std::string whyNot;
            player = relay->startPlayer(p, &whyNot);
            ASSERT_NE(player, nullptr) << whyNot;
            ASSERT_TRUE(waitOnMain([&] {
                auto device = std::dynamic_pointer_cast<ZUZDevice>(registered("zuz:remote-tv"));
                return device && !device->cMAF();
            }));
        } else {
            finder->connectToDeviceWithSessionID("S1");
            ASSERT_TRUE(waitOnMain([&] { return registered("zuz:remote-tv") != nullptr; }));
        }
        startMirroring();
        ASSERT_TRUE(waitOnMain([&] { return playerSaw("PLAY"); }));
        rig.transportState.setAlways(1);
        // The stream's own clock says when enough arrived.
        ASSERT_TRUE(waitOnMain(
            [&] {
                int64_t first = -1, last = -1;
                for (const auto& e : player->eventsNamed("frame")) {
                    const int64_t t = cmaf ? ((e.value("flags", 0) & 4) ? -1 : e.value("startCTS", int64_t(-1)))
                                           : e.value("ptsUs", int64_t(-1));
                    if (t < 0) continue;
                    if (first < 0) first = t;
                    last = t;
                }
                return first >= 0 && double(last - first) / 1e6 >= streamSeconds;
            },
            std::chrono::milliseconds(int64_t(streamSeconds * 4000) + 60000)));
        auto device = std::dynamic_pointer_cast<ZUZDevice>(registered("zuz:remote-tv"));
        ASSERT_NE(device, nullptr);
        const uint64_t dropped = device->streamer() ? device->streamer()->droppedUnits() : 0;
        registry->stop();
        ASSERT_TRUE(waitOnMain([&] { return !device->isPlaying(); }));
        engine->stopStreamGeneration();
        engine.reset();
        ASSERT_TRUE(fakes::waitUntil([&] {
            const size_t before = frames();
            std::this_thread::sleep_for(300ms);
            return frames() == before;
        }));
        EXPECT_TRUE(player->eventsNamed("error").empty()) << player->eventsNamed("error").at(0).dump();

        const DecodedStream decoded = DecodedStream::of(wire);
        std::printf("%s: the player decoded %zu frames over %.1f s of stream: %.1f frames/s, largest gap %.2f s, "
                    "%zu decode errors; the pump dropped %llu units\n",
                    cmaf ? "CMAF" : "MPEG-TS", decoded.frames, decoded.span, decoded.framesPerSecond(),
                    decoded.largestGap, decoded.errors, static_cast<unsigned long long>(dropped));
        EXPECT_GE(decoded.span, streamSeconds - 2.0);
        EXPECT_GE(decoded.framesPerSecond(), 10.0);
        EXPECT_LT(decoded.largestGap, 1.0);
        EXPECT_EQ(decoded.errors, 0u) << decoded.firstErrors;
    }
}

}  // namespace
}  // namespace orv
