/*
 * Tests the mirroring play path through a cloud relay, end to end. SetUp starts a fake relay with
 * a script player joined to session S1 and an Xvfb screen with two windows. It then wires a relay
 * finder, whose sockets run on a boost asio context on its own thread, and a registry whose
 * renderers use that same finder. Each test connects the finder to S1 and waits for the player to
 * register as "zuz:remote-tv". It then starts an engine whose play request picks that device and
 * plays through the registry. Results are judged by the player's recorded events and by decoding
 * the file the player wrote.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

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
#include "fakes/DecodedStream.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/NoisyScreen.h"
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
        // The recorded wire is checked with ffprobe and ffmpeg, so without them the fixture gives
        // up before starting any peer.
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
        relay = fakes::FakeCloudRelay::start(&whyNot);
        if (!relay) ORV_PEER_UNAVAILABLE(whyNot);
        // The player writes everything it receives into this file in the relay's directory; the
        // tests read it only after the player is closed.
        wire = relay->dir() / "player.mp4";
        fakes::FakeCloudRelay::Player p;
        p.session = "S1";
        p.uuid = "remote-tv";
        p.cmaf = true;
        p.out = wire.string();
        player = relay->startPlayer(p, &whyNot);
        ASSERT_NE(player, nullptr) << whyNot;

        // The fixture fails rather than skips when Xvfb will not start, unlike the relay and
        // ffmpeg checks above.
        x = fakes::XvfbServer::start(1280, 720);
        ASSERT_TRUE(x);
        x->exportDisplay();
        client = std::make_unique<fakes::TestXClient>(x->displayName());
        client->createWindow(0, 0, 1280, 720, 0x3060C0);
        client->createWindow(200, 150, 400, 300, 0xF0F0F0);

        installRelayPlayPath();
    }

    void TearDown() override {
        // Teardown runs in dependency order: the engine stops generating, the device is released,
        // and the finder drops its link. Only then is the registry detached from the port and
        // dropped, and the main loop drained so renderer work posted there runs while its objects
        // still exist.
        if (engine) engine->stopStreamGeneration();
        if (registry) registry->unsetCurrentDevice(false);
        if (finder) finder->disconnectWS();
        registryPort.forwardTo(nullptr);
        registry.reset();
        rig.mainLoop.runUntilIdle();
        // Dropping the work guard lets io.run return, and stop ends it even with handlers pending.
        // The join is required because a joinable std::thread destroyed with the fixture would
        // terminate the process.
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
        // Endpoint and CA are captured by value because config is moved into create below. Each
        // link the finder asks for is a socket on the io context served by the network thread.
        zs.linkFactory = [this, url = config.endpoint, ca = config.extraCAFile](ZUZRelayLink::Listener listener) {
            return ZUZRelaySocket::create({&io, url, ca}, std::move(listener));
        };
        zs.mainLoop = &rig.mainLoop;
        // The finder is created before the registry exists, so it reports through this port, which
        // starts forwarding at the end of this method.
        zs.registry = &registryPort;
        zs.device.notifications = &center;
        zs.device.pump.timerLoop = &relayQueue;
        zs.device.pump.pullLoop = &pullQueue;
        // The pump reaches the engine through a weak pointer. It gets null until startMirroring
        // sets engineForPulls and never keeps the engine alive itself.
        zs.device.pump.delegate = [this]() -> std::shared_ptr<OVLStreamingDelegate> { return engineForPulls.lock(); };
        finder = ZUZFinderImpl::create(std::move(config), std::move(zs));
        finder->start();
        OVLMediaRenderer::Services renderers;
        renderers.center = &platform::NotificationCenter::defaultCenter();
        renderers.mainLoop = &rig.mainLoop;
        renderers.gateway = std::make_shared<OVLNotifications>(rig.mainLoop, *renderers.center);
        // The renderers and the registry share this one finder instance, so a device announced
        // through it is the same object the renderer plays to.
        renderers.finders.add(&OVLFamilyFinders::zuz, std::shared_ptr<ZUZFinder>(finder));
        OVLPlaybackTask::Services tasks;
        // Playback tasks get a fake HTTP client, and their HLS client is built over that same
        // client.
        tasks.http = std::make_shared<fakes::FakeHttpClient>();
        tasks.hlsClient = std::make_shared<OVLHLSClient>(tasks.http);
        renderers.makePlaybackTask = OVLPlaybackTask::maker(std::move(tasks));
        // The registry is read lazily because it is created further down in this method.
        renderers.registry = [this] { return registry; };
        renderers.capabilities = OVLRendererCapabilitiesManager::create({});
        OVLMediaControllerWrapper::Services s;
        // The UPnP data is ignored; every device becomes an OVLMediaRenderer with the services
        // above.
        s.makeRenderer = [renderers](const std::shared_ptr<OVLRendererDevice>& d, std::shared_ptr<UPnPDeviceData>) {
            return OVLMediaRenderer::initWithRendererDevice(d, std::shared_ptr<OVLMediaControllerActions>(), nullptr,
                                                            renderers);
        };
        // The registry is told that every renderer is fully supported and that relay support is
        // on, so nothing filters out the relay player.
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
        // Polls every 5 ms until the limit. Each poll first drains the main loop, so reports the
        // finder posted there reach the registry before done is checked.
        return fakes::waitUntil(
            [&] {
                rig.mainLoop.runUntilIdle();
                return done();
            },
            limit, 5ms);
    }
    // Linear search over the registry's devices; null when the uuid is not registered.
    std::shared_ptr<OVLRendererDevice> registered(const std::string& uuid) const {
        for (const auto& d : registry->rendererDevices())
            if (d->uuid() == uuid) return d;
        return nullptr;
    }
    // Counts the frame events the player has recorded so far; it keeps growing while the stream
    // flows.
    size_t frames() const { return player->eventsNamed("frame").size(); }
    bool playerSaw(const std::string& command) const {
        for (const auto& e : player->eventsNamed("control"))
            if (e.value("command", "") == command) return true;
        return false;
    }

    void startMirroring() {
        MirroringEngine::Dependencies deps = rig.dependencies();
        // Read on each call, so the third test can switch the engine to MPEG-TS between its two
        // passes.
        deps.isCurrentDeviceCMAF = [this] { return engineTakesCMAF; };
        // The device argument is ignored: the play request always selects "zuz:remote-tv" and
        // plays the URL through the registry's playback task.
        deps.playMedia = [this](const std::string& url, const MirroringEngine::Device&) {
            registry->setCurrentDeviceWithUUID("zuz:remote-tv", false);
            registry->play(OVLMediaItem::initWithUri(url, std::string("Screen")), nullptr);
        };
        deps.currentDeviceAlias = [this] { return engineAlias; };
        deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(
            softwareEncoder ? fakes::MirroringSessionHarness::softwareEncoderOnly()
                            : fakes::MirroringSessionHarness::sessionEncoderInSoftware());
        engine = MirroringEngine::create(std::move(deps));
        // Set before startMirroring so that the pump's first pull already finds the engine.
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
    // The guard keeps io.run from returning while the context has no work. The declaration order
    // matters: io is built before the guard and the thread that use it.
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
        // Frames with flag bit 4 set are left out. The span is measured in microseconds of
        // startCTS, so 2'000'000 means two seconds; for example, first 500000 and last 2500000
        // passes.
        int64_t first = -1, last = -1;
        for (const auto& e : player->eventsNamed("frame")) {
            if (e.value("flags", 0) & 4) continue;
            if (first < 0) first = e.value("startCTS", int64_t(0));
            last = e.value("startCTS", int64_t(0));
        }
        return first >= 0 && last - first >= 2'000'000;
    }, 60s));
    // gtest builds the streamed message only on failure, so at(0) is reached only when the error
    // list is not empty.
    EXPECT_TRUE(player->eventsNamed("error").empty()) << player->eventsNamed("error").at(0).dump();

    // STOP through the registry's stop task: the player is told and nothing more streams.
    registry->stop();
    ASSERT_TRUE(waitOnMain([&] { return playerSaw("STOP"); }));
    auto device = std::dynamic_pointer_cast<ZUZDevice>(registered("zuz:remote-tv"));
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->isPlaying());
    // Samples the frame count twice, 300 ms apart, and repeats until the two samples are equal,
    // meaning the stream has gone quiet.
    ASSERT_TRUE(fakes::waitUntil([&] {
        const size_t before = frames();
        std::this_thread::sleep_for(300ms);
        return frames() == before;
    }));
    engine->stopStreamGeneration();

    // Waiting for "closed" lets the player finish its file before ffprobe reads it.
    player->command({{"cmd", "close"}});
    ASSERT_TRUE(player->waitForEvent("closed"));
    // With csv=p=0 each stream prints as codec_name,codec_type on its own line, for example
    // "h264,video".
    const std::string streams = fakes::runCommand(fmt::format(
        "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '{}'", wire.string()));
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
    // "decoded" is echoed only when ffmpeg decoded the whole video to the null sink and exited
    // with success.
    const std::string decoded = fakes::runCommand(fmt::format(
        "ffmpeg -v error -i '{}' -map 0:v -f null - 2>&1 && echo decoded", wire.string()));
    EXPECT_NE(decoded.find("decoded"), std::string::npos) << decoded;
}

TEST_F(MirroringPlayPathRelay, TheRelayGoingAwayMidStreamNeitherBlocksNorKeepsTheQueue) {
    finder->connectToDeviceWithSessionID("S1");
    ASSERT_TRUE(waitOnMain([&] { return registered("zuz:remote-tv") != nullptr; }));
    startMirroring();
    // At least ten frames have arrived, so the pump is mid-stream when the relay is killed.
    ASSERT_TRUE(waitOnMain([&] { return frames() >= 10; }, 60s));
    auto device = std::dynamic_pointer_cast<ZUZDevice>(registered("zuz:remote-tv"));
    ASSERT_NE(device, nullptr);
    // The pump is held here so that it can still be checked after the link is gone.
    auto pump = device->streamer();

    relay->kill();
    ASSERT_TRUE(waitOnMain([&] { return finder->linkState() != ZUZFinderImpl::LinkState::Open; }));
    // The main loop keeps running its work while the relay is gone.
    bool ran = false;
    // The posted task runs on this thread, so ran being true shows the main loop still executes
    // work after the link dropped.
    rig.mainLoop.post([&] { ran = true; });
    rig.mainLoop.runUntilIdle();
    EXPECT_TRUE(ran);
    // The pump stops pulling, lets its queue go and ends its timer.
    EXPECT_TRUE(waitOnMain([&] { return pump->isStopped() && pump->pendingMessages() == 0 && !pump->timerRunning(); }));
    // With the link down, sending a message reports failure instead of queuing it.
    EXPECT_FALSE(finder->sendMesageDict({{"action", "scan"}}));
}


// A screen busier than the relay's pace, on both roads: the session's rate fits what the relay
// carries, and where frames must still go the player resumes at a picture it can decode.
// Judged by what the player decodes over the stream's own time.
TEST_F(MirroringPlayPathRelay, ABusyScreenReachesThePlayerAsAContinuousDecodableStream) {
    // An unset variable gives 15 s. A non-numeric value makes atof return 0, so the wait passes at
    // the first frame.
    const char* seconds = std::getenv("ORV_RELAY_STREAM_SECONDS");  // longer runs for measuring
    const double streamSeconds = seconds ? std::atof(seconds) : 15.0;
    // The relay's own player kind, encoded as on a machine without a hardware encoder.
    engineAlias = "OONTS";
    softwareEncoder = true;
    fakes::NoisyScreen noise(x->displayName(), 320, 180, 640, 360);
    // CMAF runs first over the fixture's player. The MPEG-TS pass replaces that player and its
    // wire and reuses the session the finder already joined.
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
            // The new player is known to be registered once the registry's device reports it no
            // longer takes CMAF.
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
                    // CMAF frames are timed by startCTS, skipping those with flag bit 4. MPEG-TS
                    // frames use ptsUs. A missing value is read as -1 and skipped.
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
        // Read before stopping; a device with no streamer counts as zero dropped units.
        const uint64_t dropped = device->streamer() ? device->streamer()->droppedUnits() : 0;
        registry->stop();
        ASSERT_TRUE(waitOnMain([&] { return !device->isPlaying(); }));
        engine->stopStreamGeneration();
        // Dropping the engine makes engineForPulls expire, and the next pass's startMirroring
        // creates a fresh engine.
        engine.reset();
        ASSERT_TRUE(fakes::waitUntil([&] {
            const size_t before = frames();
            std::this_thread::sleep_for(300ms);
            return frames() == before;
        }));
        EXPECT_TRUE(player->eventsNamed("error").empty()) << player->eventsNamed("error").at(0).dump();

        const fakes::DecodedStream decoded = fakes::DecodedStream::of(wire);
        std::printf("%s: the player decoded %zu frames over %.1f s of stream: %.1f frames/s, largest gap %.2f s, "
                    "%zu decode errors; the pump dropped %llu units\n",
                    cmaf ? "CMAF" : "MPEG-TS", decoded.frames, decoded.span, decoded.framesPerSecond(),
                    decoded.largestGap, decoded.errors, static_cast<unsigned long long>(dropped));
        // For the default 15 s this needs at least 13 s decoded, at least 10 frames per second, no
        // gap of a second or more, and no decode errors.
        EXPECT_GE(decoded.span, streamSeconds - 2.0);
        EXPECT_GE(decoded.framesPerSecond(), 10.0);
        EXPECT_LT(decoded.largestGap, 1.0);
        EXPECT_EQ(decoded.errors, 0u) << decoded.firstErrors;
    }
}

}  // namespace
}  // namespace orv
