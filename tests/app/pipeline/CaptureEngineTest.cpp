/*
 * Exercises CaptureEngine against a private Xvfb display whose screen is split into four solid
 * quadrants, with the frame pump the fake session makes and fakes for the session listener and the
 * audio devices. The fixture builds things in a fixed order: server, session frame size, pump,
 * format, then engine. Each test starts capture and samples pixel colours, either in the frame
 * that reaches the pump's slot or in a window screenshot. The fakes count callbacks for the tests
 * to assert on, and LogCapture lets tests match the engine's log lines. The resolution test at the
 * end needs no fixture and starts one server per case.
 */
#include "app/pipeline/CaptureEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "app/pipeline/SampleProcessor.h"
#include "fakes/FakeFramePumpSession.h"
#include "fakes/LogCapture.h"
#include "fakes/PixelProbe.h"
#include "fakes/ScratchPulseServer.h"
#include "fakes/TestXClient.h"
#include "fakes/WaitUntil.h"
#include "fakes/XvfbServer.h"
#include "platform/SerialQueue.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using platform::PixelBuffer;
using platform::PixelFormat;
using fakes::colourAt;
using fakes::near;
using fakes::rgbFromHex;

// Colours are 0xRRGGBB and are compared through rgbFromHex with a tolerance. kBlack is the border
// wherever the picture does not reach.
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kBlack = 0x000000;

// The session's listener as far as capture uses it: a closed window stops the session, which
// then mirrors the whole display.
class FakeUpstream : public MirroringSessionContext {
public:
    void h264EncoderDidFail(const std::string&) override {}
    // Counts the request, then mirrors the whole display by setting the window number to -1. The
    // weak pointer's lock yields null once the engine is gone, so a late callback does nothing.
    void capturedWindowDidClose() override {
        ++stopRequests;
        if (auto e = engine.lock()) e->setCapturedWindowNumber(-1);
    }
    std::weak_ptr<CaptureEngine> engine;
    int stopRequests = 0;
};

// Each toggle and counter is plain state that a test sets or reads. configureSucceeds decides
// whether configuring the output device reports success.
class FakeAudioDevices : public CaptureAudioDevices {
public:
    bool isSystemAudioEnabled() override { return enabled; }
    bool isInstalledAudioDriverVersion(int, int) override { return false; }
    bool configureSystemAudioOutputDevice() override {
        ++configured;
        return configureSucceeds;
    }
    void restoreSystemAudioOutputDevice() override { ++restored; }
    // With no source set, the engine sees no capture device. A set source fills both identifier
    // fields.
    std::optional<AudioCaptureDevice> currentAVCaptureDevice() override {
        if (!source) return std::nullopt;
        return AudioCaptureDevice{*source, *source, "Orvanelle Audio"};
    }
    bool enabled = false;
    bool configureSucceeds = true;
    std::optional<std::string> source;
    int configured = 0;
    int restored = 0;
};

// A capture engine on a private X server of the given size whose screen shows four solid
// quadrants, with a real frame pump whose encoder is the software one.
class CaptureEngineTest : public ::testing::Test {
protected:
    // The right and bottom quadrants take width - width / 2, so odd sizes leave no gap. For 1281
    // wide, the left quadrant is 640 wide and the right one 641.
    void startServer(int width, int height) {
        server_ = fakes::XvfbServer::start(width, height);
        ASSERT_TRUE(server_);
        server_->exportDisplay();
        client_ = std::make_unique<fakes::TestXClient>(server_->displayName());
        client_->createWindow(0, 0, width / 2, height / 2, kRed);
        client_->createWindow(width / 2, 0, width - width / 2, height / 2, kGreen);
        client_->createWindow(0, height / 2, width / 2, height - height / 2, kBlue);
        client_->createWindow(width / 2, height / 2, width - width / 2, height - height / 2, kWhite);
        // Puts the pointer in the bottom-right corner, away from every point the tests sample.
        client_->warpPointer(width - 1, height - 1);

        // Sized from display 0 for a 1080-line stream, with no software-encoder cap and no fill.
        // It is set on the session before the pump is made from it.
        session_->rawFrameSize = SessionConfig::rawFrameSizeForScreen(
            CaptureEngine::logicalScreenResolutionForDisplay(0), 1080, false, false);
        pump_ = session_->makePump();
        // The pump's encoder is the software one: the display is asked for its frame size.
        format_.frameSize = config_.softwareRawFrameSize;
        format_.framesPerSecond = pump_->videoSettings().framesPerSecond;
        // Made last because the engine takes the format and the pump built above.
        engine_ = makeEngine();
    }

    // Points the upstream fake at the newest engine, so a window-close callback reaches the engine
    // a test made most recently.
    std::shared_ptr<CaptureEngine> makeEngine(CaptureEngine::Options options = CaptureEngine::Options()) {
        auto engine = CaptureEngine::create(config_, format_, pump_, upstream_, devices_, std::move(options));
        upstream_->engine = engine;
        return engine;
    }

    // Stops the engine before the pump it feeds.
    void TearDown() override {
        if (engine_) engine_->stopCapture();
        if (pump_) pump_->stopOperation();
    }

    // Polls every 10 ms until the pump's slot holds a frame, up to kPatience. It returns null if
    // none comes, and callers assert on that.
    std::shared_ptr<const PixelBuffer> waitForPumpFrame() {
        std::shared_ptr<const PixelBuffer> frame;
        fakes::waitUntil([&] { return (frame = pump_->latestVideoFrame()) != nullptr; }, fakes::kPatience, 10ms);
        return frame;
    }

    fakes::LogCapture log_;
    std::unique_ptr<fakes::XvfbServer> server_;
    std::unique_ptr<fakes::TestXClient> client_;
    std::shared_ptr<fakes::FakeSession> session_ = std::make_shared<fakes::FakeSession>();
    std::shared_ptr<FakeUpstream> upstream_ = std::make_shared<FakeUpstream>();
    SessionConfig config_ = SessionConfig::forReceiver("CAST", true);
    CaptureEngine::Format format_;
    std::shared_ptr<SampleProcessor> pump_;
    std::shared_ptr<FakeAudioDevices> devices_ = std::make_shared<FakeAudioDevices>();
    std::shared_ptr<CaptureEngine> engine_;

    // The session's push of the fill-screen setting.
    void setFillScreen(bool fill) {
        auto format = engine_->format();
        format.fillScreen = fill;
        engine_->setFormat(format);
    }
};

struct Point {
    int x, y;
    uint32_t rgb;
};
struct FillCase {
    const char* name;
    bool fillTvScreen;
    std::vector<Point> points;
};

TEST_F(CaptureEngineTest, DisplayFramesReachThePumpAsNV12OfTheStreamSize) {
    // A 5:4 display into the software encoder's 1920 x 1080 stream.
    startServer(1280, 1024);
    // Aspect kept: 1280 x 1024 scaled to 1080 lines gives 1350 x 1080, starting at x = (1920 -
    // 1350) / 2 = 285. So x = 100 and x = 1820 are border. In both cases the quadrants meet at
    // (960, 540).
    const FillCase cases[] = {
        // Pillarboxed: the display keeps its shape, 1350 x 1080 in the middle.
        {"aspect kept", false,
         {{100, 540, kBlack}, {1820, 540, kBlack}, {400, 300, kRed}, {1500, 300, kGreen}, {400, 800, kBlue},
          {1500, 800, kWhite}}},
        {"fill TV screen", true, {{100, 300, kRed}, {1820, 300, kGreen}, {100, 800, kBlue}, {1820, 800, kWhite}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setFillScreen(c.fillTvScreen);
        // Empties the pump's slot, so the wait below sees a frame from this case and not one left
        // by the previous case.
        pump_->updateCurrentVideoFrame(nullptr, 1);
        ASSERT_EQ(engine_->startCapture(), CaptureEngine::kStartOK);
        EXPECT_TRUE(engine_->isCapturing());
        auto frame = waitForPumpFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->format(), PixelFormat::kNV12FullRange);
        EXPECT_EQ(frame->width(), 1920);
        EXPECT_EQ(frame->height(), 1080);
        for (const auto& p : c.points) {
            EXPECT_TRUE(near(colourAt(*frame, p.x, p.y), rgbFromHex(p.rgb)))
                << p.x << "," << p.y << ": " << colourAt(*frame, p.x, p.y);
        }
        engine_->stopCapture();
        EXPECT_FALSE(engine_->isCapturing());
    }
    // One log line per start. Both fill settings report the same 1920 x 1080 stream.
    EXPECT_EQ(log_.count("Screen capture configured successfully for display ID 0, resolution 1920 x 1080"), 2u);
    EXPECT_EQ(log_.count("Screen capture stopped"), 2u);
}

TEST_F(CaptureEngineTest, WindowScreenshotsAreCentredInTheStreamSize) {
    startServer(1280, 720);
    // 800 x 600: red left half, green right half.
    const xcb_window_t window = client_->createWindow(200, 60, 800, 600, kRed, "Captured");
    // A green child covering the right half of the captured window.
    client_->createWindow(400, 0, 400, 600, kGreen, {}, window);
    engine_->setCapturedWindowNumber(window);
    ASSERT_EQ(engine_->startCapture(), CaptureEngine::kStartOK);

    // Aspect kept: the window is offset ((1920 - 800) / 2, (1080 - 600) / 2) = (560, 240). Filled:
    // the scale is 1080 / 600 = 1.8, giving 1440 wide at x = (1920 - 1440) / 2 = 240, so x = 220
    // and x = 1700 lie outside it.
    const FillCase cases[] = {
        // Never enlarged: 800 x 600 at (560, 240).
        {"aspect kept", false,
         {{540, 540, kBlack}, {1380, 540, kBlack}, {960, 220, kBlack}, {960, 860, kBlack}, {600, 300, kRed},
          {1320, 820, kGreen}}},
        // Enlarged to 1440 x 1080 at (240, 0).
        {"fill TV screen", true, {{220, 540, kBlack}, {1700, 540, kBlack}, {260, 10, kRed}, {1660, 1070, kGreen}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setFillScreen(c.fillTvScreen);
        // Both output formats are checked: BGRA when false and NV12 full range when true.
        for (bool nv12 : {false, true}) {
            auto shot = engine_->currentWindowScreenshotInYUV(nv12, pump_->videoSettings());
            ASSERT_TRUE(shot);
            EXPECT_EQ(shot->format(), nv12 ? PixelFormat::kNV12FullRange : PixelFormat::kBGRA);
            EXPECT_EQ(shot->width(), 1920);
            EXPECT_EQ(shot->height(), 1080);
            for (const auto& p : c.points) {
                EXPECT_TRUE(near(colourAt(*shot, p.x, p.y), rgbFromHex(p.rgb)))
                    << p.x << "," << p.y << ": " << colourAt(*shot, p.x, p.y);
            }
        }
    }
    // A window is captured per frame: no display stream fills the pump's slot.
    EXPECT_FALSE(pump_->latestVideoFrame());
}

// A window is rendered into fresh stream-size frames every tick: a released frame's memory
// serves the next one, which must show nothing of the picture it held before.
TEST_F(CaptureEngineTest, WindowFramesReuseReleasedMemoryWithoutItsOldPicture) {
    startServer(1280, 720);
    const xcb_window_t window = client_->createWindow(200, 60, 800, 600, kRed, "Captured");
    engine_->setCapturedWindowNumber(window);
    ASSERT_EQ(engine_->startCapture(), CaptureEngine::kStartOK);

    for (bool nv12 : {false, true}) {
        SCOPED_TRACE(nv12 ? "NV12" : "BGRA");
        // Filled: red reaches (540, 540). Then aspect kept: that point is border again.
        setFillScreen(true);
        auto first = engine_->currentWindowScreenshotInYUV(nv12, pump_->videoSettings());
        ASSERT_TRUE(first);
        ASSERT_TRUE(near(colourAt(*first, 540, 540), rgbFromHex(kRed)));
        // The address is kept to compare with the next frame. Releasing the first frame below
        // hands its memory back before the second request.
        const uint8_t* memory = first->baseAddressOfPlane(0);
        first.reset();

        setFillScreen(false);
        auto second = engine_->currentWindowScreenshotInYUV(nv12, pump_->videoSettings());
        ASSERT_TRUE(second);
        // Same memory, yet (540, 540) must now be border, since 540 < 560 when the aspect is kept.
        // Border that was not cleared would still show the old red.
        EXPECT_EQ(second->baseAddressOfPlane(0), memory);
        EXPECT_TRUE(near(colourAt(*second, 540, 540), rgbFromHex(kBlack))) << colourAt(*second, 540, 540);
        EXPECT_TRUE(near(colourAt(*second, 600, 300), rgbFromHex(kRed)));
    }
}

TEST_F(CaptureEngineTest, AClosedWindowReturnsTheSessionToTheWholeDisplay) {
    startServer(1280, 720);
    const xcb_window_t window = client_->createWindow(100, 100, 300, 200, kRed, "Closing");
    engine_->setCapturedWindowNumber(window);
    ASSERT_EQ(engine_->startCapture(), CaptureEngine::kStartOK);
    ASSERT_TRUE(engine_->currentWindowScreenshotInYUV(true, pump_->videoSettings()));

    // Once the window is gone, the next screenshot returns nothing. The engine logs the failure
    // and calls the upstream's capturedWindowDidClose, which resets the window number through
    // FakeUpstream.
    client_->destroyWindow(window);
    EXPECT_FALSE(engine_->currentWindowScreenshotInYUV(true, pump_->videoSettings()));
    EXPECT_TRUE(log_.contains("Cannot capture the application window " + std::to_string(window) +
                              ". Probably the window was closed."));
    EXPECT_EQ(upstream_->stopRequests, 1);
    EXPECT_EQ(engine_->capturedWindowNumber(), -1);
}

// Stopping waits for the display stream's stop report; the wait holds no lock of the
// engine's, so the engine answers meanwhile instead of stalling its callers until the report
// comes or the wait gives up.
TEST_F(CaptureEngineTest, TheWaitForTheStreamsStopHoldsNoLock) {
    startServer(1280, 720);
    ASSERT_EQ(engine_->startCapture(), CaptureEngine::kStartOK);
    // The stream's queue is held up, so its stop report cannot come yet.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocked;
    // Blocks the display stream's serial queue and signals once the block is running. Any stop
    // report queued behind it waits until release is set.
    engine_->displayStreamQueueForTesting().post([&blocked, released] {
        blocked.set_value();
        released.wait();
    });
    blocked.get_future().wait();
    std::atomic<bool> stopped{false};
    // The stop runs on its own thread because it waits for the report held up above.
    std::thread stopper([&] {
        engine_->stopScreenCapture();
        stopped = true;
    });
    ASSERT_TRUE(fakes::waitUntil([&] { return log_.contains("Stop screen capture"); }));
    // While the stop waits, isCapturing must return at once. If the wait held the engine's lock,
    // this call would stall.
    EXPECT_TRUE(engine_->isCapturing());
    EXPECT_FALSE(stopped.load()) << "the stop gave up waiting while the engine was locked";
    // Unblocks the queue so the stop report arrives within the wait, with no timeout warning.
    release.set_value();
    stopper.join();
    EXPECT_FALSE(log_.contains("WARNING: the display stream did not report its stop"));
    EXPECT_TRUE(log_.contains("Screen capture stopped"));
}

TEST_F(CaptureEngineTest, ScreenCaptureThatCannotStartAnswersOne) {
    startServer(1280, 720);
    // With an unknown display ID, starting capture fails and the engine logs the screen-recording
    // warning.
    engine_->setCapturedDisplayID(0xDEAD);
    EXPECT_EQ(engine_->startCapture(), CaptureEngine::kScreenCaptureFailed);
    EXPECT_FALSE(engine_->isCapturing());
    EXPECT_TRUE(log_.contains("WARNING: failed to start display grabbing! Maybe Screen Recording permission is required."));

    // A window cannot be captured without the X server either.
    auto offline = makeEngine({":999", {}, nullptr});
    offline->setCapturedWindowNumber(5);
    EXPECT_EQ(offline->startCapture(), CaptureEngine::kScreenCaptureFailed);
}

TEST_F(CaptureEngineTest, SoundWithoutTheDeviceStartsAndStillRestoresTheOutput) {
    startServer(1280, 720);
    devices_->enabled = true;
    // Audio is enabled but configuring the output device fails. Capture still starts, proceeding
    // without audio.
    devices_->configureSucceeds = false;
    EXPECT_EQ(engine_->startCapture(), CaptureEngine::kStartOK);
    EXPECT_TRUE(log_.contains(
        "WARNING: Audio is enabled but the device is not present or connected. Proceeding without audio!"));
    EXPECT_TRUE(log_.contains("Audio capture configured successfully"));
    engine_->stopCapture();
    // The output is restored even though configuring it failed. The second stop below leaves the
    // count at one.
    EXPECT_EQ(devices_->restored, 1);
    // A second stop has nothing left to stop.
    engine_->stopCapture();
    EXPECT_EQ(devices_->restored, 1);
}

TEST_F(CaptureEngineTest, CapturedSoundReachesTheSessionsSoundStream) {
    startServer(1280, 720);
    const char* home = std::getenv("ORVANELLE_HOME");
    // A scratch PulseAudio server with a sink named orv_engine_test. Its monitor is the capture
    // source given below.
    auto pulse = fakes::ScratchPulseServer::start(std::filesystem::path(home) / "pulse", "orv_engine_test");
    ASSERT_TRUE(pulse);
    devices_->enabled = true;
    devices_->source = "orv_engine_test.monitor";
    // Replaces the fixture's engine with one whose options name the scratch Pulse server.
    engine_ = makeEngine({{}, pulse->server(), nullptr});
    ASSERT_EQ(engine_->startCapture(), CaptureEngine::kStartOK);
    EXPECT_EQ(devices_->configured, 1);
    pump_->setIsDeliveringMediaData(true);
    // Two seconds of interleaved stereo at 44100 Hz: 44100 frames x 2 channels x 2 s.
    std::vector<int16_t> pcm(44100 * 2 * 2);
    // i / 2 gives both channels of a frame the same value. A step of 0.1 rad per frame is about
    // 44100 x 0.1 / (2π) ≈ 702 Hz, at amplitude 8000.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(double(i / 2) * 0.1));
    pulse->play("orv_engine_test", pcm);

    // The sound stream the session opened last, during startCapture above.
    auto sound = session_->sounds.back();
    fakes::waitUntil([&] { return sound->samples.load() >= 20; }, fakes::kPatience, 20ms);
    EXPECT_GE(sound->samples.load(), 20);
    engine_->stopCapture();
    EXPECT_EQ(devices_->restored, 1);
}

struct ResolutionCase {
    const char* name;
    int screenWidth, screenHeight;
    int videoStreamHeight;
    bool fillTvScreen, x264;
    double rawWidth, rawHeight;
    int maxHeight;
};
// Worked rows: 1440 x 900 is 1.6:1, so 1080 lines give 1728 wide. 2560 x 1080 capped at 1920 wide
// gives 1920 / (2560 / 1080) = 810 lines. The x264 row at 2160 is forced down to 1920 x 1080. 1280
// x 800 gets raw 1728 x 1080, but a maximum of only 720.
const ResolutionCase kResolutionCases[] = {
    {"16:10 display keeps its shape", 1440, 900, 1080, false, false, 1728, 1080, 1080},
    {"ultra-wide display", 2560, 1080, 1080, false, false, 1920, 810, 1080},
    {"fill TV screen", 1440, 900, 1080, true, false, 1920, 1080, 1080},
    {"software encoder never adapts and caps 4K", 1440, 900, 2160, false, true, 1920, 1080, 1080},
    {"1280 x 800 is not enough for 1080p", 1280, 800, 1080, false, false, 1728, 1080, 720},
    {"same shape as the target", 1920, 1080, 720, false, false, 1280, 720, 1080},
};

TEST(CaptureEngineResolution, RawFrameSizeAndStreamHeightFollowTheDisplay) {
    fakes::LogCapture log;
    for (const auto& c : kResolutionCases) {
        SCOPED_TRACE(c.name);
        auto server = fakes::XvfbServer::start(c.screenWidth, c.screenHeight);
        ASSERT_TRUE(server);
        server->exportDisplay();
        const auto raw = SessionConfig::rawFrameSizeForScreen(CaptureEngine::logicalScreenResolutionForDisplay(0),
                                                              c.videoStreamHeight, c.x264, c.fillTvScreen);
        EXPECT_DOUBLE_EQ(raw.width, c.rawWidth);
        EXPECT_DOUBLE_EQ(raw.height, c.rawHeight);
        // Each case's server is exported as the display and then destroyed at the end of its
        // iteration.
        EXPECT_EQ(CaptureEngine::maxCaptureResolutionForDisplay(0), c.maxHeight);
    }
    // Only the x264 row asks for 2160 lines, so the warning appears exactly once.
    EXPECT_EQ(log.count("WARNING: 4K stream with the x264 encoder! Forcing 1080p."), 1u);
    EXPECT_TRUE(log.contains("Non-Retina display 0 with resolution 1280.0 x 800.0, NOT sufficient for 1080p stream"));
    EXPECT_TRUE(log.contains("Raw frame resolution adapted to preserve the screen aspect ratio 2.37: 1920.0 x 810.0"));

    // A display that is not there: the target as it is, and 1080 lines.
    setenv("DISPLAY", ":999", 1);
    const auto raw =
        SessionConfig::rawFrameSizeForScreen(CaptureEngine::logicalScreenResolutionForDisplay(0), 1080, false, false);
    EXPECT_DOUBLE_EQ(raw.width, 1920);
    EXPECT_DOUBLE_EQ(raw.height, 1080);
    EXPECT_EQ(CaptureEngine::maxCaptureResolutionForDisplay(0), 1080);
    EXPECT_TRUE(log.contains("WARNING: Failed to detect the display 0 resolution. Assuming it is sufficient for 1080p stream."));
}

}  // namespace
}  // namespace orv
