#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "OVLDLNA/Server/OVLScreenClientResponse.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "fakes/LiveEngineRig.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/PeerAvailability.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A receiver without CMAF pulls the live transport stream of a real session on an X server
// through the engine, in the packet form the screen route sends it (188 bytes, or 192 with a
// four-byte timestamp for the receiver that takes those); what it reads decodes without an
// error.
TEST(MirroringEngineTransportStream, ReceiverWithoutCMAFPullsADecodableStream) {
    auto x = fakes::XvfbServer::start(1280, 720);
    if (!x) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, 1280, 720, 0x3060C0);
    client.createWindow(100, 100, 300, 200, 0xF0F0F0);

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

        std::string wire;
        std::atomic<bool> done{false};
        std::atomic<size_t> mediaBytes{0};
        std::atomic<bool> formOK{true};
        std::thread receiver([&] {
            while (!done) {
                engine->readDataOfLength(18'800, [&](platform::Bytes data, bool timestamped) {
                    formOK = formOK && data.size() % 188 == 0 && timestamped == (c.packetSize == 192);
                    for (size_t i = 0; i + 188 <= data.size(); i += 188)
                        if (data[i + 1] != 0x1F) mediaBytes += 188;
                    // What the screen route sends for this receiver.
                    if (timestamped) data = OVLScreenClientResponse::timestampedPackets(data);
                    wire.append(data.begin(), data.end());
                });
            }
        });
        // Two seconds of stream, judged by the amount of media received rather than a clock:
        // 300 KB of packets is well over a second of this picture.
        fakes::waitUntil([&] { return mediaBytes >= 300'000; }, fakes::kPatience, 50ms);
        engine->stopStreamGeneration();
        done = true;
        receiver.join();
        mainLoop.runUntilIdle();
        EXPECT_TRUE(formOK) << "whole 188-byte packets, timestamped only for this receiver";
        ASSERT_GE(mediaBytes.load(), 300'000u) << "the session delivered too little";
        ASSERT_EQ(wire.size() % c.packetSize, 0u);
        for (size_t i = c.packetSize - 188; i < wire.size(); i += c.packetSize)
            ASSERT_EQ(uint8_t(wire[i]), 0x47) << "packet " << i / c.packetSize;

        const fs::path file =
            fs::temp_directory_path() / fmt::format("orv-engine-ts-{}-{}.ts", getpid(), c.packetSize);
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
}

}  // namespace
}  // namespace orv
