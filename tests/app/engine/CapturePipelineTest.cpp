#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <sstream>
#include <vector>

#include "app/engine/AudioDriverManager.h"
#include "platform/PulseAudioClient.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PrivatePulseDaemon.h"
#include "fakes/TestXClient.h"
#include "fakes/TonePlayer.h"
#include "fakes/XvfbServer.h"
#include "fakes/SourceTree.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using fakes::MirroringSessionHarness;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    pclose(pipe);
    return out;
}

// key=value lines of one stream as ffprobe reports it.
std::map<std::string, std::string> probeStream(const std::filesystem::path& file, const char* stream) {
    const std::string text = run(fmt::format(
        "ffprobe -v error -select_streams {} -count_frames -show_entries "
        "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_frames,color_range,color_space,"
        "sample_rate,channels -of default=nw=1 '{}' 2>&1",
        stream, file.string()));
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return fields;
}

double rate(const std::string& fraction) {
    const auto slash = fraction.find('/');
    if (slash == std::string::npos) return 0;
    const double den = std::stod(fraction.substr(slash + 1));
    return den ? std::stod(fraction.substr(0, slash)) / den : 0;
}

struct ColourPatch {
    const char* name;
    int x, y;  // on the 1280 x 720 display; 200 x 200 each
    uint32_t rgb;
};
// Dark and light grey tell full range from video range once decoded to RGB; red tells the
// BT.601 matrix from BT.709 (green would come out near 25 instead of 0).
const ColourPatch kPatches[] = {
    {"black", 40, 40, 0x000000},       {"white", 280, 40, 0xFFFFFF}, {"dark grey", 520, 40, 0x202020},
    {"light grey", 760, 40, 0xC0C0C0}, {"red", 1000, 40, 0xFF0000},
};

// The screen of a Cast receiver with sound off, captured, encoded by the software encoder,
// muxed into CMAF fragments and pulled as the HTTP stream pulls them.
TEST(CapturePipelineTest, ScreenToCMAFFragmentsThatPlayAtTheStreamSizeRateAndLevels) {
    fakes::LogCapture log;
    auto server = fakes::XvfbServer::start(1280, 720);
    ASSERT_TRUE(server);
    server->exportDisplay();
    fakes::TestXClient client(server->displayName());
    client.createWindow(0, 0, 1280, 720, 0x202060);
    for (const auto& p : kPatches) client.createWindow(p.x, p.y, 200, 200, p.rgb);
    const xcb_window_t moving = client.createWindow(0, 400, 200, 120, 0xE0C020);
    client.warpPointer(1279, 719);

    MirroringSessionHarness::Options options;
    options.encoderFactory = MirroringSessionHarness::softwareEncoderOnly();
    auto session = MirroringSessionHarness::create(options);
    ASSERT_EQ(session->start(), CaptureEngine::kStartOK);

    std::vector<CMAFFragment> fragments;
    // How far the stream has come by its own clock: where the last fragment pulled ends.
    std::atomic<int64_t> streamReached{0};
    std::thread receiver([&] {
        // Pulls until the muxer is finalised.
        while (auto fragment = session->pullFragment()) {
            streamReached = fragment->startCTS + fragment->duration;
            fragments.push_back(std::move(*fragment));
        }
    });
    // A second and a half of the stream with a moving window, then one of a still screen (the
    // pump repeats the frame), by the stream's clock: a busy machine takes longer, not less.
    int x = 0;
    const bool ran = fakes::waitUntil(
                         [&] {
                             client.moveWindow(moving, (x += 20) % 1080, 400);
                             return streamReached >= 1'500'000;
                         },
                         fakes::kPatience, 40ms) &&
                     fakes::waitUntil([&] { return streamReached >= 2'500'000; }, fakes::kPatience, 20ms);
    auto pump = session->sampleProcessor();
    ASSERT_TRUE(pump);
    const uint64_t streamStart = pump->startPlaybackTime();
    const uint64_t stopTime = platform::Clock::system().nowNanos();
    session->stop();
    receiver.join();
    ASSERT_TRUE(ran) << "the stream stopped at " << streamReached << " us";
    EXPECT_EQ(session->lastPullStatus(), CMAFPullStatus::Finished);
    EXPECT_TRUE(session->failures().empty());
    ASSERT_GT(streamStart, 0u);
    const double sessionSeconds = double(stopTime - streamStart) / 1e9;

    // The CMAF contract: the first unit starts with the initialisation segment.
    ASSERT_GE(fragments.size(), 5u);
    EXPECT_EQ(fragments[0].flags, CMAFFragmentFlagInitialSegment | CMAFFragmentFlagKeyFrame);
    ASSERT_GT(fragments[0].data.size(), 8u);
    EXPECT_EQ(std::string(fragments[0].data.begin() + 4, fragments[0].data.begin() + 8), "ftyp");
    for (size_t i = 1; i < fragments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fragments[i].flags & CMAFFragmentFlagInitialSegment, 0);
        EXPECT_GT(fragments[i].sequenceNumber, fragments[i - 1].sequenceNumber);
        EXPECT_GE(fragments[i].startCTS, fragments[i - 1].startCTS);
    }

    const auto file = std::filesystem::path(std::getenv("ORVANELLE_HOME")) / "capture.mp4";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& f : fragments)
            out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
    }

    auto video = probeStream(file, "v:0");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], "1920");
    EXPECT_EQ(video["height"], "1080");
    // Every frame sits on the 30 fps grid; a loaded machine may leave holes shorter than
    // 200 ms, so the average may fall short of 30 but never exceed it.
    EXPECT_EQ(video["r_frame_rate"], "30/1");
    EXPECT_LE(rate(video["avg_frame_rate"]), 30.5) << video["avg_frame_rate"];
    ASSERT_FALSE(video["nb_read_frames"].empty()) << "ffprobe could not decode the fragments";
    // Judged on the stream's own clock: nothing lost at the start (the first frame is the
    // session's first) or at the stop (the last is the one captured just before it).
    std::vector<double> pts;
    {
        const std::string text = run(fmt::format(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '{}'", file.string()));
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) pts.push_back(std::stod(line));
    }
    ASSERT_FALSE(pts.empty());
    const int decoded = std::stoi(video["nb_read_frames"]);
    EXPECT_EQ(decoded, int(pts.size()));
    // Nothing lost at the start: the stream begins with the session's first frame, or after
    // the grid points the pump accounts for (a first tick woken late on a busy machine).
    const int accounted = int(pump->gridSlotsLeftEmpty() + pump->framesDroppedBeforeEncoding());
    EXPECT_LE(fragments[0].startCTS, 34'000 + accounted * 33'334) << "the first frames were dropped";
    EXPECT_LE(pts.front(), 0.034 + accounted / 30.0) << "the first frames were dropped";
    EXPECT_NEAR(pts.back(), sessionSeconds, 0.25) << "frames lost at the stop";
    // Every grid point of the stream's own time line has its frame, give or take a few, or is
    // one the pump accounts for: a tick the scheduler woke late passes over grid points, as
    // the pump's rule says, and the two-frame hand-off lets the oldest go while an encode
    // overran (live video drops the oldest rather than falling behind). Anything else missing
    // was lost. How many the pump passes over depends on how busy the machine is, so that is
    // not judged here: bench_capture_pipeline reports it.
    const int expectedFrames = int(std::lround((pts.back() - pts.front()) * 30)) + 1;
    std::string holes;
    for (size_t i = 1; i < pts.size(); ++i) {
        if (pts[i] - pts[i - 1] > 0.05) holes += fmt::format(" {:.3f}-{:.3f}", pts[i - 1], pts[i]);
    }
    const int passedOver = int(pump->gridSlotsLeftEmpty());
    const int notTaken = int(pump->framesDroppedBeforeEncoding());
    EXPECT_NEAR(decoded + passedOver + notTaken, expectedFrames, 3)
        << "holes:" << holes << "; grid points passed over by late ticks: " << passedOver
        << ", frames the encoder could not take: " << notTaken;
    // Capture converts with the full-range BT.601 matrix; the stream says exactly that.
    EXPECT_EQ(video["color_range"], "pc");
    EXPECT_EQ(video["color_space"], "smpte170m");

    auto sound = probeStream(file, "a:0");
    EXPECT_EQ(sound["codec_name"], "aac");
    EXPECT_EQ(sound["sample_rate"], "44100");
    EXPECT_EQ(sound["channels"], "2");

    // The first decoded picture, turned into RGB as a player would from what the stream
    // signals, keeps the screen's levels.
    const std::string rgb = run(fmt::format(
        "ffmpeg -v error -i '{}' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null", file.string()));
    ASSERT_EQ(rgb.size(), size_t(1920 * 1080 * 3));
    for (const auto& p : kPatches) {
        SCOPED_TRACE(p.name);
        // Patch centre in the 1920 x 1080 stream (the display is scaled by 1.5).
        const size_t x = size_t((p.x + 100) * 3 / 2), y = size_t((p.y + 100) * 3 / 2);
        const auto* pixel = reinterpret_cast<const uint8_t*>(rgb.data()) + (y * 1920 + x) * 3;
        EXPECT_NEAR(pixel[0], int((p.rgb >> 16) & 0xFF), 6);
        EXPECT_NEAR(pixel[1], int((p.rgb >> 8) & 0xFF), 6);
        EXPECT_NEAR(pixel[2], int(p.rgb & 0xFF), 6);
    }
}

// Sound on: the virtual device becomes the output while the session runs, its monitor is
// recorded and encoded as AAC, and what plays into it comes out of the stream's sound track.
TEST(CapturePipelineTest, SoundPlayedIntoTheVirtualDeviceReachesTheStream) {
    fakes::LogCapture log;
    auto server = fakes::XvfbServer::start(640, 360);
    ASSERT_TRUE(server);
    server->exportDisplay();
    const fs::path dir = fs::path(std::getenv("ORVANELLE_HOME")) / "sound";
    fakes::PrivatePulseDaemon daemon(dir / "pulse");  // the user's output is "user_speakers"
    ASSERT_TRUE(daemon.isRunning()) << daemon.log();
    platform::UserDefaults defaults(dir / "defaults.json");
    defaults.setBool(AudioDriverManager::kEnableAudioKey, true);
    AudioDriverManager::Options driverOptions;
    driverOptions.defaults = &defaults;
    driverOptions.applicationSupportDirectory = dir / "support";
    driverOptions.resourcesDirectory = fakes::sourceResourcesDir();
    auto drivers = std::make_shared<AudioDriverManager>(driverOptions);
    ASSERT_TRUE(drivers->isSystemAudioEnabled());

    MirroringSessionHarness::Options options;
    options.encoderFactory = MirroringSessionHarness::softwareEncoderOnly();
    options.audioDevices = drivers;
    options.pulseServer = daemon.serverAddress();
    auto session = MirroringSessionHarness::create(options);
    ASSERT_EQ(session->start(), CaptureEngine::kStartOK);
    EXPECT_EQ(platform::PulseAudioClient::connect()->defaultSinkName(), AudioDriverManager::kAudioDriverSinkName);

    // The tone, played into the virtual device for longer than the session.
    fakes::TonePlayer tone;
    ASSERT_TRUE(tone.start(dir, AudioDriverManager::kAudioDriverSinkName, 6));

    std::vector<CMAFFragment> fragments;
    std::thread receiver([&] {
        while (auto fragment = session->pullFragment()) fragments.push_back(std::move(*fragment));
    });
    std::this_thread::sleep_for(5s);
    session->stop();
    receiver.join();
    tone.stop();
    // The user's output is back once sound capture stopped.
    EXPECT_EQ(platform::PulseAudioClient::connect()->defaultSinkName(), "user_speakers");

    const auto file = dir / "sound.mp4";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& f : fragments)
            out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
    }
    auto sound = probeStream(file, "a:0");
    EXPECT_EQ(sound["codec_name"], "aac");
    EXPECT_EQ(sound["sample_rate"], "44100");
    // The loudest tenth of a second carries the tone (silence would stay near 0).
    const std::string decoded =
        run(fmt::format("ffmpeg -v error -i '{}' -map 0:a:0 -ac 1 -f s16le - 2>/dev/null", file.string()));
    const double loudest = fakes::loudestTenthOfASecondRMS(decoded);
    EXPECT_GT(loudest, 8000.0) << "decoded " << decoded.size() / 2 << " samples";
}

}  // namespace
}  // namespace orv
