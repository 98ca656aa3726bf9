#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/SampleProcessor.h"
#include "fakes/FakeFramePumpSession.h"
#include "fakes/LogLines.h"
#include "fakes/StandInCmafEncoder.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The session of a Cast receiver with sound off, whose encoder writes fragmented MP4.
class CmafSession : public testing::FakeSession {
public:
    // Each request is recorded and replaces the encoder, so `encoder` is always the one made for
    // the latest size. The third field, 30, matches the 30 fps grid that ffprobe is later expected
    // to report.
    EncoderSetup initializeH264EncoderForFrameSize(FrameSize size) override {
        encoderRequests.push_back(size);
        StreamFormat settings{uint32_t(size.width), uint32_t(size.height), 30, 0};
        encoder = testing::StandInCmafEncoder::create(settings);
        return {settings, encoder};
    }
    std::shared_ptr<testing::StandInCmafEncoder> encoder;
};

class CaptureHost : public CaptureEngineHost {
public:
    // Display 0 and window number -1, with setting the window number ignored.
    uint32_t capturedDisplayID() const override { return 0; }
    int64_t capturedWindowNumber() const override { return -1; }
    void setCapturedWindowNumber(int64_t) override {}
    std::shared_ptr<SampleProcessor> sampleProcessor() const override { return pump; }
    // Runs the completion at once, so stopping never waits on anything.
    void stopMirroringWithCompletionBlock(std::function<void()> completion) override { completion(); }
    std::shared_ptr<SampleProcessor> pump;
};

class NoSound : public CaptureAudioDevices {
public:
    // Every answer is false or empty, so the engine sets up no audio path and touches no system
    // device.
    bool isSystemAudioEnabled() override { return false; }
    bool isInstalledAudioDriverVersion(int, int) override { return false; }
    bool configureSystemAudioOutputDevice() override { return false; }
    void restoreSystemAudioOutputDevice() override {}
    std::optional<std::string> currentAVCaptureDevice() override { return std::nullopt; }
};

std::map<std::string, std::string> probe(const std::filesystem::path& file) {
    // Stderr is merged into the pipe. Error lines have no '=', so they are skipped, and a failed
    // probe leaves the expected keys absent. In that case operator[] in the test reads them as
    // empty strings.
    const std::string command =
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_frames -of default=nw=1 '" +
        file.string() + "' 2>&1";
    std::map<std::string, std::string> fields;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return fields;
    std::array<char, 256> line{};
    while (fgets(line.data(), int(line.size()), pipe)) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const auto eq = text.find('=');
        if (eq != std::string::npos) fields[text.substr(0, eq)] = text.substr(eq + 1);
    }
    pclose(pipe);
    return fields;
}

// Turns ffprobe's "num/den" into a number: "30/1" gives 30, while "0/0" or a value with no slash
// gives 0.
double rate(const std::string& fraction) {
    const auto slash = fraction.find('/');
    if (slash == std::string::npos) return 0;
    const double den = std::stod(fraction.substr(slash + 1));
    return den ? std::stod(fraction.substr(0, slash)) / den : 0;
}

TEST(CapturePipelineTest, ScreenCaptureToFragmentedMP4PlaysAtTheStreamSizeAndRate) {
    testing::LogLines log;
    auto server = testing::XvfbServer::start(1280, 720);
    ASSERT_TRUE(server);
    // The engine's class method behind rawFrameResolution reads $DISPLAY, so it must point at this
    // server before the session is built.
    server->exportDisplay();
    testing::TestXClient client(server->displayName());
    client.createWindow(0, 0, 1280, 720, 0x202060);
    const xcb_window_t moving = client.createWindow(0, 300, 200, 120, 0xE0C020);
    client.warpPointer(1279, 719);

    auto session = std::make_shared<CmafSession>();
    session->rawFrameResolution = [](uint32_t display, bool x264) {
        return CaptureEngine::rawFrameResolutionForDisplay(display, x264);
    };
    auto host = std::make_shared<CaptureHost>();
    host->pump = SampleProcessor::create(session);
    // This requires that creating the processor has already asked the session for an encoder.
    ASSERT_TRUE(session->encoder);
    auto engine = CaptureEngine::create(host, std::make_shared<NoSound>());
    ASSERT_EQ(engine->startCapture(), CaptureEngine::kStartOK);
    host->pump->setIsDeliveringMediaData(true);

    // Two seconds of a window moving, then a still screen: the stream keeps its rate.
    const auto start = std::chrono::steady_clock::now();
    for (int x = 0; std::chrono::steady_clock::now() - start < 1200ms; x += 20) {
        // The window is 200 pixels wide, so x modulo 1080 keeps it inside the 1280-pixel screen.
        // Each step moves it 20 pixels every 40 ms, about 30 steps in total.
        client.moveWindow(moving, x % 1080, 300);
        std::this_thread::sleep_for(40ms);
    }
    std::this_thread::sleep_for(800ms);
    // The pump stops taking samples before the engine stops capturing.
    host->pump->stopOperation();
    engine->stopCapture();

    const auto bytes = session->encoder->finish();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(session->encoder->framesRejected(), 0u);
    const auto file = std::filesystem::path(std::getenv("ORVANELLE_HOME")) / "capture.mp4";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    auto fields = probe(file);
    EXPECT_EQ(fields["codec_name"], "h264");
    // The screen is 1280 x 720, but the file must be 1920 x 1080: the size comes from the stream,
    // not from the screen.
    EXPECT_EQ(fields["width"], "1920");
    EXPECT_EQ(fields["height"], "1080");
    // Every frame sits on the 30 fps grid; a loaded machine may leave holes of less than
    // 200 ms, so the average may fall short of 30 but never exceed it.
    EXPECT_EQ(fields["r_frame_rate"], "30/1");
    // The check allows 0.5 above 30 for the rounding in ffprobe's average.
    EXPECT_LE(rate(fields["avg_frame_rate"]), 30.5) << fields["avg_frame_rate"];
    ASSERT_FALSE(fields["nb_read_frames"].empty()) << "ffprobe could not decode the fragments";
    // About two seconds on a 30 fps grid would be around 60 frames. A floor of 40 leaves room for
    // holes on a loaded machine.
    EXPECT_GE(std::stoi(fields["nb_read_frames"]), 40);
    // Every frame the encoder produced must also decode from the written fragments.
    EXPECT_EQ(size_t(std::stoi(fields["nb_read_frames"])), session->encoder->framesEncoded());
}

}  // namespace
}  // namespace orv
