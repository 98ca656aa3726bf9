#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "fakes/DecodedStream.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/SpiegelStream.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/NoisyScreen.h"
#include "fakes/TestXClient.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The engine as the SDK's delegate behind the real HTTP server: a session started on a
// Cast receiver record captures a letterboxed test card on an X server, and curl, as the
// receiver, pulls "/spiegel" with its token until the session ends. What it received
// decodes to video cropped to the 16:9 content, with a sound track.
TEST(MirroringEngineLiveStream, ReceiverPullsARealSessionThroughTheServer) {
    fakes::LogCapture log;
    auto x = fakes::XvfbServer::start(1280, 800);
    ASSERT_TRUE(x);
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    // 16:9 content between 40-line black bars, as a film on a 16:10 display.
    client.createWindow(0, 0, 1280, 800, 0x000000);
    client.createWindow(0, 40, 1280, 720, 0x3060C0);
    client.createWindow(100, 100, 300, 200, 0xF0F0F0);
    client.createWindow(700, 400, 300, 200, 0xC02020);
    client.warpPointer(1279, 799);

    fakes::LiveEngineRig rig("Test receiver", "CAST", true);
    auto& mainLoop = rig.mainLoop;
    auto& transportState = rig.transportState;
    std::vector<std::string> played;

    MirroringEngine::Dependencies deps = rig.dependencies();
    deps.playMedia = [&](const std::string& url, const MirroringEngine::Device&) { played.push_back(url); };
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware());
    auto engine = MirroringEngine::create(std::move(deps));

    fakes::TestServer server;
    server.config.delegate = [weak = std::weak_ptr<MirroringEngine>(
                                  engine)]() -> std::shared_ptr<OVLStreamingDelegate> { return weak.lock(); };
    server.start();

    engine->startMirroring();
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);
    ASSERT_EQ(played, (std::vector<std::string>{"mirror://OurScreen"}));

    const fs::path dir = fakes::makeTempDir("live");
    const fs::path wire = dir / "wire.bin";
    int curlStatus = -1;
    std::thread receiver([&] {
        fakes::runCommand(fmt::format("curl -s --max-time 15 -o '{}' '{}'", wire.string(),
                        server.url(server.spiegelPath("alias=CAST&chunked=true"))),
            &curlStatus);
    });
    // The receiver reports Playing once it has data.
    ASSERT_TRUE(fakes::waitUntil([&] { return fs::exists(wire) && fs::file_size(wire) > 0; }));
    transportState.setAlways(1);
    EXPECT_EQ(engine->currentState(), MirroringEngineState::Mirroring);
    // A few fragments past the initial segment before the session ends.
    EXPECT_TRUE(fakes::waitUntil(
        [&] {
            std::string sofar;
            return fakes::unframeSpiegel(fakes::readFile(wire), sofar, nullptr) > 5;
        },
        12s));

    // Stream generation ends (as at application termination): the receiver's stream ends with it.
    engine->stopStreamGeneration();
    receiver.join();
    mainLoop.runUntilIdle();
    EXPECT_EQ(curlStatus, 0) << "the stream did not end with the session";
    EXPECT_EQ(engine->currentState(), MirroringEngineState::Idle);

    std::string mp4;
    uint64_t firstFlags = 0;
    const int units = fakes::unframeSpiegel(fakes::readFile(wire), mp4, &firstFlags);
    ASSERT_GT(units, 5);
    EXPECT_EQ(firstFlags & CMAFFragmentFlagInitialSegment, uint64_t(CMAFFragmentFlagInitialSegment));
    const fs::path file = dir / "received.mp4";
    fakes::writeFile(file, mp4);

    const std::string streams = fakes::runCommand(fmt::format(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 '{}'",
        file.string()));
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(streams.c_str() + std::min(streams.find("h264,video,"), streams.size()),
                          "h264,video,%d,%d", &width, &height),
              2)
        << streams;
    EXPECT_EQ(width * 9, height * 16) << "the stream is 16:9";
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;

    // The last picture shows the content up to its top edge: the bars were cropped away.
    const std::string rgb = fakes::runCommand(fmt::format(
        "ffmpeg -v error -sseof -0.3 -i '{}' -f rawvideo -pix_fmt rgb24 - 2>/dev/null", file.string()));
    const size_t frameBytes = size_t(width) * size_t(height) * 3;
    ASSERT_GE(rgb.size(), frameBytes);
    const std::string last = rgb.substr(rgb.size() - frameBytes);
    auto pixel = [&](int px, int py) {
        const auto* p =
            reinterpret_cast<const uint8_t*>(last.data()) + (size_t(py) * size_t(width) + size_t(px)) * 3;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // Uncropped, these points lie on the black bars.
    for (auto [px, py] : {std::pair{width / 2, 6}, std::pair{20, 6}, std::pair{width / 2, height - 6}}) {
        SCOPED_TRACE(fmt::format("{},{}", px, py));
        const auto c = pixel(px, py);
        EXPECT_NEAR(c[0], 0x30, 12);
        EXPECT_NEAR(c[1], 0x60, 12);
        EXPECT_NEAR(c[2], 0xC0, 12);
    }
}

// The receiver's stream as it arrives: "/spiegel" read raw (its chunks joined, if any), descrambled and
// cut into units, each noted with how far the muxer's newest fragment then was ahead of it.
class SpiegelReader {
public:
    struct Unit {
        int64_t startCTS = 0;
        int64_t sequenceNumber = 0;
        uint64_t flags = 0;
        double behind = 0;  // stream seconds from its start to the newest fragment's
        std::string payload;
    };

    SpiegelReader(uint16_t port, std::function<int64_t()> liveEdge)
        : client_(port, /*receiveBuffer=*/32 * 1024), liveEdge_(std::move(liveEdge)) {}

    bool open(const std::string& path) {
        if (!client_.connected() || !client_.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            return false;
        const auto head = client_.readResponse(/*head=*/true);
        chunkedTransfer_ = head.header("Transfer-Encoding") == std::optional<std::string>("chunked");
        return head.status == 200;
    }

    // Reads at `bytesPerSecond` (0: as fast as it comes) until `done` holds; false when the
    // stream ended first.
    bool readUntil(double bytesPerSecond, const std::function<bool()>& done) {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        double taken = 0;
        while (!done()) {
            size_t allowed = 65536;
            if (bytesPerSecond > 0) {
                const double seconds = std::chrono::duration<double>(clock::now() - start).count();
                const double credit = seconds * bytesPerSecond - taken;
                if (credit < 1024) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                allowed = std::min<size_t>(allowed, size_t(credit));
            }
            auto piece = client_.receiveSome(allowed, 2s);
            if (!piece) return false;
            taken += double(piece->size());
            raw_ += *piece;
            parse();
        }
        return true;
    }

    const std::vector<Unit>& units() const { return units_; }
    // Seconds of stream from the first unit's start to the last's.
    double streamSeconds() const {
        return units_.size() < 2 ? 0 : double(units_.back().startCTS - units_.front().startCTS) / 1e6;
    }
    size_t bodyBytes() const { return bodyBytes_; }

private:
    void parse() {
        // Chunks into the descrambled body.
        if (!chunkedTransfer_) chunkLeft_ = raw_.size();
        for (;;) {
            if (chunkLeft_ == 0) {
                const size_t end = raw_.find("\r\n");
                if (end == std::string::npos) break;
                if (end == 0) {  // the line after a chunk's data
                    raw_.erase(0, 2);
                    continue;
                }
                chunkLeft_ = std::stoul(raw_.substr(0, end), nullptr, 16);
                raw_.erase(0, end + 2);
                if (chunkLeft_ == 0) break;
            }
            const size_t take = std::min(chunkLeft_, raw_.size());
            if (take == 0) break;
            for (size_t i = 0; i < take; ++i) body_ += char(uint8_t(raw_[i]) ^ OVLCMAFResponse::kScrambleKey);
            raw_.erase(0, take);
            chunkLeft_ -= take;
            bodyBytes_ += take;
            if (!chunkedTransfer_) break;
        }
        // Whole units out of the body.
        const auto readLE = [&](size_t at, int bytes) {
            uint64_t v = 0;
            for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint8_t(body_[at + size_t(i)]);
            return v;
        };
        while (body_.size() >= CMAFChunkFrame::kHeaderLength) {
            const size_t length = readLE(4, 4);
            if (body_.size() < CMAFChunkFrame::kHeaderLength + length) break;
            Unit u;
            u.startCTS = int64_t(readLE(8, 8));
            u.sequenceNumber = int64_t(readLE(24, 8));
            u.flags = readLE(32, 8);
            u.behind = double(liveEdge_() - u.startCTS) / 1e6;
            u.payload = body_.substr(CMAFChunkFrame::kHeaderLength, length);
            body_.erase(0, CMAFChunkFrame::kHeaderLength + length);
            units_.push_back(std::move(u));
        }
    }

    fakes::RawClient client_;
    std::function<int64_t()> liveEdge_;
    std::string raw_, body_;
    bool chunkedTransfer_ = false;
    size_t chunkLeft_ = 0;
    size_t bodyBytes_ = 0;
    std::vector<Unit> units_;
};

// A receiver on a link slower than the stream: it reads "/spiegel" at a quarter of the
// stream's rate for a while, then at full speed, from a session whose encoder makes key
// frames of its own only every 250 frames. Every unit after a gap in the fragment numbers is
// a key fragment, what it got decodes with no missing reference, and it is never further
// behind the newest fragment, by the stream's own times, than the 2 s that wait for it and
// the crossing of the fragment it is taking; at full speed it is back at live.
TEST(MirroringEngineLiveStream, AReceiverSlowerThanTheStreamGetsWholePicturesNearLive) {
    fakes::LogCapture log;
    auto x = fakes::XvfbServer::start(1280, 720);
    ASSERT_TRUE(x);
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, 1280, 720, 0x3060C0);
    fakes::NoisyScreen noise(x->displayName(), 480, 240, 320, 240);

    fakes::LiveEngineRig rig("Test receiver", "CAST", true);
    MirroringEngine::Dependencies deps = rig.dependencies();
    deps.playMedia = [](const std::string&, const MirroringEngine::Device&) {};
    deps.makePipeline = fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::softwareEncoderOnly());
    auto engine = MirroringEngine::create(std::move(deps));
    fakes::TestServer server;
    server.config.delegate = [weak = std::weak_ptr<MirroringEngine>(
                                  engine)]() -> std::shared_ptr<OVLStreamingDelegate> { return weak.lock(); };
    server.start();
    engine->startMirroring();
    rig.mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);

    auto muxer = [&]() -> std::shared_ptr<FFmpegMuxer> {
        auto session = std::dynamic_pointer_cast<MirroringSession>(engine->pipeline());
        return session ? session->ffmpegMuxer() : nullptr;
    };
    SpiegelReader reader(server.port(), [&] {
        auto m = muxer();
        return m ? m->newestFragmentStart() : 0;
    });
    ASSERT_TRUE(reader.open(server.spiegelPath("alias=CAST&chunked=true")));
    ASSERT_TRUE(reader.readUntil(0, [&] { return !reader.units().empty(); })) << log.text();
    rig.transportState.setAlways(1);

    // The stream's own rate, then a quarter of it for 15 s, then all of it for 4 s of stream.
    ASSERT_TRUE(reader.readUntil(0, [&] { return reader.streamSeconds() >= 3; }));
    const double rate = double(reader.bodyBytes()) / reader.streamSeconds();
    const auto slowFrom = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.readUntil(rate / 4, [&] { return std::chrono::steady_clock::now() - slowFrom >= 15s; }));
    const size_t slowEnd = reader.units().size();
    const double fastFrom = reader.streamSeconds();
    ASSERT_TRUE(reader.readUntil(0, [&] { return reader.streamSeconds() >= fastFrom + 4; }));
    const uint64_t dropped = muxer() ? muxer()->droppedFragmentCount() : 0;
    engine->stopStreamGeneration();
    rig.mainLoop.runUntilIdle();

    const auto& units = reader.units();
    size_t resumes = 0;
    double worst = 0, worstAfter = 0;
    std::string mp4;
    for (size_t i = 0; i < units.size(); ++i) {
        mp4 += units[i].payload;
        worst = std::max(worst, units[i].behind);
        // Less than 2 s waits, with the fragment on its way; while that one crosses the slow
        // link the stream goes on, by its size at the slow rate, and by one fragment (0.2 s)
        // the newest may have begun.
        const double crossing = double(units[i].payload.size()) / (rate / 4);
        EXPECT_LT(units[i].behind, 2.0 + crossing + 0.25) << "fragment " << units[i].sequenceNumber;
        if (i > slowEnd + 5) worstAfter = std::max(worstAfter, units[i].behind);
        if (i == 0 || units[i].sequenceNumber == units[i - 1].sequenceNumber + 1) continue;
        ++resumes;
        EXPECT_TRUE(units[i].flags & CMAFFragmentFlagKeyFrame) << "fragment " << units[i].sequenceNumber
                                                               << " follows a gap";
    }
    std::printf("Read at a quarter of %.0f B/s for 15 s, then at full speed: %zu fragments delivered (%zu by the end "
                "of the slow part), %zu resumes, %llu dropped; at most %.2f s behind the newest fragment (%.2f s "
                "once caught up)\n",
                rate, units.size(), slowEnd, resumes, static_cast<unsigned long long>(dropped), worst, worstAfter);
    EXPECT_GE(resumes, 1u);
    EXPECT_LT(worstAfter, 0.5) << "at full speed the receiver is back at live";

    const fs::path file = fakes::makeTempDir("slow-reader") / "received.mp4";
    fakes::writeFile(file, mp4);
    const std::string errors = fakes::runCommand(
        fmt::format("ffmpeg -v error -i '{}' -map 0:v:0 -f null - 2>&1", file.string()));
    EXPECT_EQ(errors, "");
    EXPECT_EQ(fakes::frameNumGaps(file), 0u) << "a picture refers to one the receiver never got";
}

}  // namespace
}  // namespace orv
