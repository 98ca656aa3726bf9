#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A receiver without CMAF pulls the live transport stream of a real session on an X server
// through the engine, as the screen route does; what it reads decodes without an error.
TEST(MirroringEngineTransportStream, ReceiverWithoutCMAFPullsADecodableStream) {
    auto x = fakes::XvfbServer::start(1280, 720);
    if (!x) {
        if (getenv("CI")) FAIL() << "Xvfb cannot be started";
        GTEST_SKIP() << "Xvfb cannot be started";
    }
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, 1280, 720, 0x3060C0);
    client.createWindow(100, 100, 300, 200, 0xF0F0F0);

    fakes::LiveEngineRig rig("Test renderer", "DLNA", false);
    auto& mainLoop = rig.mainLoop;

    MirroringEngine::Dependencies deps = rig.dependencies();
    deps.playMedia = [](const std::string&, const MirroringEngine::Device&) {};
    deps.makePipeline = [](const MirroringEngine::PipelineSetup& setup) -> std::shared_ptr<MirroringPipeline> {
        MirroringSession::Options options;
        options.audioDevices = std::make_shared<fakes::MirroringSessionHarness::NoSound>();
        options.encoderFactory = fakes::MirroringSessionHarness::softwareEncoderOnly();
        return MirroringSession::create(setup, options);
    };
    auto engine = MirroringEngine::create(std::move(deps));
    engine->startMirroring();
    mainLoop.runUntilIdle();
    ASSERT_EQ(engine->currentState(), MirroringEngineState::Starting);

    std::string wire;
    std::atomic<bool> done{false};
    std::atomic<size_t> mediaBytes{0};
    std::thread receiver([&] {
        while (!done) {
            engine->readDataOfLength(18'800, [&](platform::Bytes data, bool) {
                ASSERT_EQ(data.size() % 188, 0u);
                wire.append(data.begin(), data.end());
                for (size_t i = 0; i + 188 <= data.size(); i += 188)
                    if (data[i + 1] != 0x1F) mediaBytes += 188;
            });
        }
    });
    // Two seconds of stream, judged by the amount of media received rather than a clock:
    // 300 KB of packets is well over a second of this picture.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (mediaBytes < 300'000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    engine->stopStreamGeneration();
    done = true;
    receiver.join();
    mainLoop.runUntilIdle();
    ASSERT_GE(mediaBytes.load(), 300'000u) << "the session delivered too little";

    const fs::path file = fs::temp_directory_path() / fmt::format("orv-engine-ts-{}.ts", getpid());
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

}  // namespace
}  // namespace orv
