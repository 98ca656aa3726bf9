#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Server/OVLScreenClientResponse.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/pipeline/FFmpegCompressionSession.h"
#include "app/pipeline/H264EncoderVT.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/PeerAvailability.h"
#include "fakes/TestXClient.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a receiver pulled of the live transport stream, in the form the screen route sends it.
struct Pulled {
    std::string wire;
    size_t mediaBytes = 0;
    bool formOK = true;
};

// Pulls through the engine until 300 KB of media arrived (well over a second of this picture),
// judged by the amount received rather than a clock; then the stream generation stops.
Pulled pullTransportStream(MirroringEngine& engine, size_t packetSize) {
    std::string wire;
    std::atomic<bool> done{false};
    std::atomic<size_t> mediaBytes{0};
    std::atomic<bool> formOK{true};
    std::thread receiver([&] {
        while (!done) {
            engine.readDataOfLength(18'800, [&](platform::Bytes data, bool timestamped) {
                formOK = formOK && data.size() % 188 == 0 && timestamped == (packetSize == 192);
                for (size_t i = 0; i + 188 <= data.size(); i += 188)
                    if (data[i + 1] != 0x1F) mediaBytes += 188;
                // What the screen route sends for this receiver.
                if (timestamped) data = OVLScreenClientResponse::timestampedPackets(data);
                wire.append(data.begin(), data.end());
            });
        }
    });
    fakes::waitUntil([&] { return mediaBytes >= 300'000; }, fakes::kPatience, 50ms);
    engine.stopStreamGeneration();
    done = true;
    receiver.join();
    return {std::move(wire), mediaBytes.load(), formOK.load()};
}

// The stream decodes without an error and carries the picture and a sound track.
void expectDecodable(const std::string& wire, const std::string& name) {
    const fs::path file = fs::temp_directory_path() / fmt::format("orv-engine-ts-{}-{}.ts", getpid(), name);
    {
        FILE* f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(wire.data(), 1, wire.size(), f);
        fclose(f);
    }
    int status = 0;
    const std::string errors =
        fakes::runCommand(fmt::format("ffmpeg -nostdin -v error -i '{}' -f null - 2>&1", file.string()), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    const std::string streams = fakes::runCommand(fmt::format(
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '{}' 2>&1", file.string()));
    EXPECT_NE(streams.find("h264,1280,720"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << "the silent sound track is missing: " << streams;
    fs::remove(file);
}

// An X server showing a picture, with the client that keeps its windows.
struct Screen {
    std::unique_ptr<fakes::XvfbServer> x;
    std::unique_ptr<fakes::TestXClient> client;
};

std::optional<Screen> screen() {
    auto x = fakes::XvfbServer::start(1280, 720);
    if (!x) return std::nullopt;
    x->exportDisplay();
    auto client = std::make_unique<fakes::TestXClient>(x->displayName());
    client->createWindow(0, 0, 1280, 720, 0x3060C0);
    client->createWindow(100, 100, 300, 200, 0xF0F0F0);
    return Screen{std::move(x), std::move(client)};
}

// A receiver without CMAF pulls the live transport stream of a real session on an X server
// through the engine, in the packet form the screen route sends it (188 bytes, or 192 with a
// four-byte timestamp for the receiver that takes those); what it reads decodes without an
// error.
TEST(MirroringEngineTransportStream, ReceiverWithoutCMAFPullsADecodableStream) {
    auto x = screen();
    if (!x) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");

    struct Case {
        const char* alias;
        size_t packetSize;
    } const cases[] = {{"DLNA", 188}, {"SonyTV", 192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        fakes::LiveEngineRig rig("Test renderer", c.alias, false);
        auto& mainLoop = rig.mainLoop;

        MirroringEngine::Dependencies deps = rig.dependencies();
        deps.playMedia = [](const std::string&, const MirroringEngine::Device&) {};
        deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::softwareEncoderOnly());
        auto engine = MirroringEngine::create(std::move(deps));
        engine->startMirroring();
        mainLoop.runUntilIdle();
        ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);

        const Pulled pulled = pullTransportStream(*engine, c.packetSize);
        mainLoop.runUntilIdle();
        EXPECT_TRUE(pulled.formOK) << "whole 188-byte packets, timestamped only for this receiver";
        ASSERT_GE(pulled.mediaBytes, 300'000u) << "the session delivered too little";
        ASSERT_EQ(pulled.wire.size() % c.packetSize, 0u);
        for (size_t i = c.packetSize - 188; i < pulled.wire.size(); i += c.packetSize)
            ASSERT_EQ(uint8_t(pulled.wire[i]), 0x47) << "packet " << i / c.packetSize;
        expectDecodable(pulled.wire, std::to_string(c.packetSize));
    }
}

// The session encoder as a machine with a hardware encoder has it: a software compression
// session that answers it runs in hardware, which is all that chooses the road.
class ReportsHardware final : public H264CompressionSession {
public:
    explicit ReportsHardware(std::unique_ptr<H264CompressionSession> inner) : inner_(std::move(inner)) {}
    void setProperties(const Properties& p) override { inner_->setProperties(p); }
    void setDataRate(uint64_t average, uint64_t limit) override { inner_->setDataRate(average, limit); }
    std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override { return true; }
    bool prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    uint32_t numberOfPendingFrames() const override { return inner_->numberOfPendingFrames(); }
    int encodeFrame(const platform::PixelBuffer& buffer, uint64_t pts, bool key, const FrameContext& context,
                    uint32_t* flags) override {
        return inner_->encodeFrame(buffer, pts, key, context, flags);
    }
    void completeFrames() override { inner_->completeFrames(); }

private:
    std::unique_ptr<H264CompressionSession> inner_;
};

StreamSettings::EncoderFactory hardwareRoadEncoder() {
    return [](bool useVideoToolbox, bool hwAccelerated, const VideoSettings& settings,
              const H264EncoderContext& context) -> std::shared_ptr<H264Encoder> {
        if (!useVideoToolbox) return H264Encoder::createEncoderWithVideoToolbox(false, false, settings, std::move(context));
        return H264EncoderVT::initWithVideoSettings(
            settings, hwAccelerated, std::move(context),
            [](uint32_t w, uint32_t h, bool, H264CompressionSession::OutputCallback callback)
                -> std::unique_ptr<H264CompressionSession> {
                auto software = FFmpegCompressionSession::create(w, h, false, std::move(callback));
                return software ? std::make_unique<ReportsHardware>(std::move(software)) : nullptr;
            });
    };
}

// An LG TV whose webOS takes CMAF runs the receiver app, but without a hardware encoder the
// screen goes to its DLNA renderer, which pulls the transport stream: the session is settled
// for the road the playback URL takes, not for the app the TV could run. With a hardware
// encoder the TV stays on its app and the session makes CMAF.
TEST(MirroringEngineTransportStream, AnLGTVGetsTheStreamOfTheRoadItsPlaybackURLTakes) {
    auto x = screen();
    if (!x) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");

    struct Case {
        const char* name;
        StreamSettings::EncoderFactory encoder;
        const char* alias;  // the TV's alias when it is played
        SessionConfig::Road road;
    };
    const Case cases[] = {
        {"software encoder", fakes::MirroringSessionHarness::softwareEncoderOnly(), "LGDLNATV",
         SessionConfig::Road::TS},
        {"hardware encoder", hardwareRoadEncoder(), "LGTVNative",
         SessionConfig::Road::CMAF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tv = LGTVWSDevice::initWithDictionary({{"serviceId", "webOS TV"},
                                                    {"address", "10.0.0.7"},
                                                    {"UUID", "lg-own"},
                                                    {"friendlyName", "Living room"},
                                                    {"ZUZ", "false"}},
                                                   {});
        ASSERT_TRUE(tv);
        tv->setDLNAuuid(std::string("lg-dlna"));
        tv->setIsActiveLGTVWSDevice(true);
        fakes::LiveEngineRig rig("Living room", "LGTVNative", true);
        rig.device = tv;

        MirroringEngine::Dependencies deps = rig.dependencies();
        // As the receiver manager answers: the TV's alias now, and CMAF only on the app's road
        // (this TV's webOS takes it).
        deps.currentDeviceAlias = [tv] { return tv->alias().value_or(""); };
        deps.isCurrentDeviceCMAF = [tv] { return tv->alias() == "LGTVNative"; };
        std::optional<std::string> playedAs;
        deps.playMedia = [&](const std::string&, const MirroringEngine::Device& d) { playedAs = d->alias(); };
        std::shared_ptr<MirroringSession> session;
        deps.makePipeline = [&, make = fakes::MirroringSessionHarness::sessionPipeline(c.encoder)](
                                const MirroringEngine::PipelineSetup& setup) {
            auto made = make(setup);
            session = std::dynamic_pointer_cast<MirroringSession>(made);
            return made;
        };
        auto engine = MirroringEngine::create(std::move(deps));
        engine->startMirroring();
        rig.mainLoop.runUntilIdle();
        ASSERT_TRUE(session);
        EXPECT_EQ(playedAs, c.alias);
        EXPECT_STREQ(session->config().kind.alias, OVLReceiverKinds::kind(c.alias).alias);
        ASSERT_EQ(session->config().road, c.road);

        if (c.road == SessionConfig::Road::CMAF) {
            EXPECT_TRUE(session->ffmpegMuxer());
            EXPECT_FALSE(session->tsDataProvider());
            engine->stopStreamGeneration();
        } else {
            ASSERT_TRUE(session->tsDataProvider());
            const Pulled pulled = pullTransportStream(*engine, 188);
            ASSERT_GE(pulled.mediaBytes, 300'000u) << "the TV got null packets";
            expectDecodable(pulled.wire, "lg");
        }
        rig.mainLoop.runUntilIdle();
    }
}

}  // namespace
}  // namespace orv
