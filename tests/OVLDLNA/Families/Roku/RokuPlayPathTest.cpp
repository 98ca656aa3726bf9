/*
 * Runs the mirroring play path end to end against a Roku peer. An ffmpeg-made MPEG-TS file stands
 * in as the engine's live stream through FileTSDelegate, which the test server reads; the test
 * wires one finder into renderer services, playback tasks and a registry, adds a record for the
 * peer and plays the screen item. The peer pulls the launched URL into a file, which ffprobe must
 * find decodable as H.264; then pause, seek and stop must arrive as channel texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLDLNA/Families/Roku/RokuFinderImpl.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/RegistryOnManualLoop.h"
#include "fakes/RokuPeer.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The engine's live MPEG-TS, here the bytes of a file ffmpeg made, in order.
class FileTSDelegate : public OVLStreamingDelegate {
public:
    explicit FileTSDelegate(std::string bytes) : bytes_(std::move(bytes)) {}
    // Hands out the next bytes in file order and always reports success; past the end it hands out
    // an empty piece.
    bool readDataOfLength(uint64_t length, DataCompletion completion) override {
        platform::Bytes piece;
        {
            // The lock keeps concurrent reads from handing out the same bytes or moving the offset
            // twice.
            std::lock_guard lock(mutex_);
            // A zero length means 64 blocks of 188 bytes; e.g. a 10000-byte file at offset 0 gives
            // n = min(12032, 10000) = 10000, and the next read gives 0.
            const size_t n = std::min<size_t>(length ? length : 188 * 64, bytes_.size() - offset_);
            piece.assign(bytes_.begin() + offset_, bytes_.begin() + offset_ + n);
            offset_ += n;
        }
        completion(std::move(piece), false);
        return true;
    }

private:
    std::mutex mutex_;
    std::string bytes_;
    size_t offset_ = 0;
};

// The application's play path to a Roku player: the registry's play reaches the Roku
// finder through the playback task, the player's channel is launched with our server's
// screen URL and pulls it; the transport commands arrive on the channel's socket.
class RokuPlayPath : public fakes::RokuPeerTest {
protected:
    void TearDown() override {
        // The current device is unset while the registry still exists and the port still forwards.
        if (registry) registry->unsetCurrentDevice(false);
        port.forwardTo(nullptr);
        registry.reset();
        // Runs work queued by the unset before the finder's list is reset.
        loop.runUntilIdle();
        if (finder) finder->resetDeviceList();
        fakes::RokuPeerTest::TearDown();
    }

    // The finder reports to the registry once the registry is made.
    fakes::RecordingRegistryPort port;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    std::shared_ptr<RokuFinderImpl> finder;
};

TEST_F(RokuPlayPath, MirroringLaunchesTheChannelWhichPullsADecodableStream) {
    // Skips when ffmpeg or ffprobe is absent, before any files are made.
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
    fakes::ScratchDir scratch("roku-play");
    const auto source = scratch.path() / "screen.ts";
    int status = 0;
    // Four seconds of a 320x180, 25 fps test pattern, H.264 with a keyframe every 25 frames, muxed
    // as MPEG-TS.
    fakes::runShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -t 4 -c:v libx264 "
                    "-preset ultrafast -g 25 -f mpegts '" + source.string() + "' 2>&1",
                    &status);
    ASSERT_EQ(status, 0);
    auto delegateTS = std::make_shared<FileTSDelegate>(fakes::readBytesFile(source));

    fakes::TestServer server;
    server.config.rokuSupport = [] { return true; };
    // The delegate is held weakly, so the server gets null once the test drops it.
    server.config.delegate = [weak = std::weak_ptr<FileTSDelegate>(delegateTS)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return weak.lock();
    };
    server.start();

    // The renderer's tasks and the registry reach the finder they are given.
    RokuFinderImpl::Services f;
    f.device = environment();
    f.registry = &port;
    finder = RokuFinderImpl::create(f);
    OVLMediaRenderer::Services rendererServices;
    rendererServices.center = &platform::NotificationCenter::defaultCenter();
    rendererServices.mainLoop = &loop;
    rendererServices.gateway = std::make_shared<OVLNotifications>(loop, *rendererServices.center);
    // The renderer and the registry are given the same finder, so devices it adds are the ones
    // they control.
    rendererServices.finders.add(&OVLFamilyFinders::roku, std::shared_ptr<RokuFinder>(finder));
    rendererServices.rokuSupport = [] { return true; };
    // Reads the member at call time, since the registry is only created further down.
    rendererServices.registry = [this] { return registry; };
    rendererServices.capabilities = OVLRendererCapabilitiesManager::create({});
    OVLPlaybackTask::Services taskServices;
    taskServices.hlsClient = server.hlsClient;
    taskServices.http = server.http;
    taskServices.httpServerURL = [&server] { return server.url(""); };
    taskServices.liveStreamToken = [&server] { return server.server->liveStreamToken(); };
    rendererServices.makePlaybackTask = OVLPlaybackTask::maker(taskServices);

    OVLMediaControllerWrapper::Services s;
    s.makeRenderer = [rendererServices](const std::shared_ptr<OVLRendererDevice>& d, std::shared_ptr<UPnPDeviceData>) {
        return OVLMediaRenderer::initWithRendererDevice(d, std::shared_ptr<OVLMediaControllerActions>(), nullptr,
                                                        rendererServices);
    };
    s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
    s.isMediaRendererSupportLimited = [] { return false; };
    s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
    s.rokuSupport = [] { return true; };
    s.finders.add(&OVLFamilyFinders::roku, std::shared_ptr<RokuFinder>(finder));
    s.gateway = rendererServices.gateway;
    registry = OVLMediaControllerWrapper::create(nullptr, s);
    registry->attachUPnPEngine(std::make_shared<fakes::FakeUPnPEngine>());
    // From here the finder's reports reach the registry; until now the port forwarded nowhere.
    port.forwardTo(registry.get());


    auto record = std::make_shared<OVLRendererDevice>();
    record->setUuid(std::string("roku-peer"));
    record->setFriendlyName(std::string("Peer Roku"));
    record->setLocation(ecpURL());
    finder->addRokuDevice(record);
    ASSERT_TRUE(pumpUntil([&] { return registry->indexOfDeviceWithUUID("roku-peer") >= 0; }));

    const auto pulled = scratch.path() / "pulled.ts";
    // The peer fetches three seconds of the launched stream into this file.
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"fetchPath", pulled.string()}, {"fetchSeconds", 3}}));
    ASSERT_TRUE(registry->setCurrentDeviceWithUUID("roku-peer", false));
    // Playing the mirror item on the current device makes the playback task launch the channel.
    registry->play(OVLMediaItem::initWithUri("mirror://OurScreen", std::string("Screen")), nullptr);

    // The server paces the live stream on its own timer loop, which the test moves on too.
    ASSERT_TRUE(pumpUntil(
        [&] {
            // The server paces the live stream on its own timers, so each poll moves them by 20
            // ms, for up to 20 s.
            server.timers.advance(20ms);
            return !peer->eventsNamed("fetched").empty();
        },
        20s));
    std::string launch;
    for (const auto& r : peer->eventsNamed("request"))
        if (r["method"] == "POST") launch = r["target"];
    const std::string expectedStart = "/launch/483617?streamformat=ts&url=" +
                                      RokuDevice::encodeQueryValue(server.url("/mirror/"));
    // rfind at position 0 tests that the launch target starts with the channel launch and encoded
    // screen URL.
    EXPECT_EQ(launch.rfind(expectedStart, 0), 0u) << launch;
    // The live-stream token travels URL-encoded inside the launch URL.
    EXPECT_NE(launch.find(RokuDevice::encodeQueryValue("?token=" + server.server->liveStreamToken())),
              std::string::npos);
    const auto fetched = peer->eventsNamed("fetched").front();
    EXPECT_FALSE(fetched.contains("error")) << fetched.dump();
    EXPECT_GT(fakes::probeCount(pulled, "v"), 0);
    EXPECT_EQ(fakes::probeCodecs(pulled), "h264");

    // Pause, seek and stop reach the channel as its texts.
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/appupdate MacOS landscape"; }));
    auto device = registry->currentDevice();
    finder->pauseMediaOnDevice(device);
    // Texts accumulate on the socket, so each new command is matched as the suffix.
    ASSERT_TRUE(pumpUntil([&] { return controlBytes().ends_with("action/pause"); }));
    finder->seekMedia(10, device);
    ASSERT_TRUE(pumpUntil([&] { return controlBytes().ends_with("action/seek 10"); }));
    // Stop goes through the registry rather than the finder, and still reaches the channel.
    registry->stop();
    ASSERT_TRUE(pumpUntil([&] { return controlBytes().ends_with("action/stop"); }));
}

}  // namespace
}  // namespace orv
