#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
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
#include "fakes/HTTPTestSupport.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/SpiegelStream.h"
#include "fakes/MirroringSessionHarness.h"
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

}  // namespace
}  // namespace orv
