#include "app/pipeline/SampleProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fakes/FakeFramePumpSession.h"
#include "fakes/LogCapture.h"
#include "fakes/PipelineTestSupport.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using fakes::FakeSession;

using namespace std::chrono_literals;
using platform::PixelBuffer;
using platform::PixelFormat;

constexpr uint64_t kInterval30 = 33'333'333;  // one frame at 30 per second, truncated

// The n-th point of the 30 fps grid after the first frame.
uint64_t grid(uint64_t n) { return uint64_t(std::llround(double(n) * 1e9 / 30)); }

// A pump on a manual loop: its queue runs only when the test moves virtual time.
class SampleProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { createPump(); }

    // With `busyEncoder` the encoder's queue is a loop of its own that runs only when the
    // test says so: an encode that takes as long as the test likes.
    void createPump(bool busyEncoder = false) {
        pump_ = session_->makePump(loop_.manualClock(), [this, busyEncoder](const std::string& label) {
            ++queuesMade_;
            platform::RunLoop* loop = &loop_;
            if (busyEncoder && label == SampleProcessor::kVideoEncoderQueueLabel) loop = &encoderLoop_;
            return std::shared_ptr<platform::RunLoop>(loop, [](platform::RunLoop*) {});
        });
    }

    std::shared_ptr<PixelBuffer> frame(int width = 1920, int height = 1080) {
        return PixelBuffer::create(PixelFormat::kNV12FullRange, width, height);
    }

    // Starts the pump with a frame in the slot; answers the first capture time.
    uint64_t startWithFrame() {
        pump_->updateCurrentVideoFrame(frame(), 1);
        pump_->setIsDeliveringMediaData(true);
        loop_.runUntilIdle();
        return now();
    }

    uint64_t now() { return loop_.manualClock().nowNanos(); }

    std::vector<uint64_t> captureTimes() {
        std::vector<uint64_t> times;
        for (const auto& call : session_->encoder().calls) times.push_back(call.captureTime);
        return times;
    }

    fakes::LogCapture log_;
    platform::ManualRunLoop loop_;
    platform::ManualRunLoop encoderLoop_{loop_.manualClock()};
    std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
    std::shared_ptr<SampleProcessor> pump_;
    int queuesMade_ = 0;
};

TEST_F(SampleProcessorTest, CreationTakesItsStagesAndAsksTheSessionNothing) {
    ASSERT_EQ(session_->encoderRequests.size(), 1u);
    EXPECT_EQ(pump_->videoSettings(), (VideoSettings{1920, 1080, 30, 0}));
    EXPECT_TRUE(pump_->isUsingX264Encoder());
    ASSERT_EQ(session_->sounds.size(), 1u);
    EXPECT_EQ(pump_->audioManager(), session_->sounds[0]);
    EXPECT_FALSE(pump_->isDeliveringMediaData());
    EXPECT_EQ(queuesMade_, 0);
    EXPECT_EQ(session_->upcalls, 0);
}

// Each tick used to ask the session for its settings, the receiver's alias and road (two of
// them through the receiver manager's lock), the capture engine, the window and the muxer.
// Now a tick asks nobody: the road is settled and the stages were handed over.
TEST_F(SampleProcessorTest, ATickMakesNoCallUpIntoTheSession) {
    struct Road {
        const char* name;
        bool cmaf, hls, tsPackager;
    };
    const Road roads[] = {{"CMAF", true, false, false}, {"HLS", false, true, false}, {"MPEG-TS", false, false, true}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        session_ = std::make_shared<FakeSession>();
        session_->cmaf = road.cmaf;
        session_->hls = road.hls;
        session_->tsPackager = road.tsPackager;
        session_->muxer = std::make_shared<fakes::RecordingMuxer>();
        createPump();
        startWithFrame();  // the first frame reports the picture's aspect ratio, once
        EXPECT_EQ(session_->aspectRatios, std::vector<std::string>{"0.5625"});
        session_->upcalls = 0;
        loop_.advance(2s);
        EXPECT_NEAR(double(session_->encoder().calls.size()), 61, 1);
        EXPECT_EQ(session_->upcalls, 0);
        pump_->stopOperation();
    }
}

struct GridCase {
    const char* name;
    uint64_t fireAfterFirst;  // when the late timer fires, after the first capture time
    std::vector<uint64_t> expectedAfterFirst;  // capture times delivered by that tick
    uint64_t emptySlots;  // grid points passed over without a frame
};

TEST_F(SampleProcessorTest, CaptureTimesStayOnTheFrameGridAndStallsAreFilled) {
    const uint64_t e = kInterval30;  // the expected time of the next frame
    const GridCase cases[] = {
        {"5 ms late: the exact grid point", e + 5'000'000, {e}, 0},
        {"16 ms late: rounds down", e + 16'000'000, {e}, 0},
        {"18 ms late: rounds up, a 33 ms hole is left", e + 18'000'000, {grid(2)}, 1},
        {"40 ms late: two intervals on, no copy", e + 40'000'000, {grid(2)}, 1},
        {"250 ms stall: one copy at the expected time", 250'000'000, {e, grid(8)}, 6},
        // gap = 1 s - e, four copies gap / 4 apart, then the frame itself.
        {"1 s stall: four copies spread over the gap", 1'000'000'000,
         {e, e + (grid(30) - e) / 4, e + 2 * ((grid(30) - e) / 4), e + 3 * ((grid(30) - e) / 4), grid(30)},
         25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = std::make_shared<FakeSession>();
        createPump();
        const uint64_t first = startWithFrame();
        loop_.manualClock().advance(std::chrono::nanoseconds(c.fireAfterFirst));
        loop_.runUntilIdle();  // the timer of the next frame fires late
        std::vector<uint64_t> expected{first};
        for (uint64_t t : c.expectedAfterFirst) expected.push_back(first + t);
        EXPECT_EQ(captureTimes(), expected);
        EXPECT_EQ(pump_->gridSlotsLeftEmpty(), c.emptySlots);
        pump_->stopOperation();
    }
}

TEST_F(SampleProcessorTest, AnEarlyTickTakesTheNextGridPoint) {
    const uint64_t first = startWithFrame();
    loop_.manualClock().advance(10ms);
    pump_->grabVideoFrame();
    loop_.runUntilIdle();  // the hand-off to the encoder's queue
    EXPECT_EQ(captureTimes(), (std::vector<uint64_t>{first, first + kInterval30}));
}

TEST_F(SampleProcessorTest, RunsOneTickPerFrameIntervalAndOneLoopOnly) {
    pump_->updateCurrentVideoFrame(frame(), 1);
    pump_->setIsDeliveringMediaData(true);
    pump_->setIsDeliveringMediaData(true);
    loop_.advance(1s + 1ms);
    // Ticks at 0, 1/30, ... 30/30 s.
    EXPECT_EQ(session_->encoder().calls.size(), 31u);
    EXPECT_EQ(queuesMade_, 2);  // the pump's and the encoder's
    EXPECT_EQ(log_.count("Start FPS manager"), 1u);
    EXPECT_FALSE(log_.contains("HPC issues"));
}

TEST_F(SampleProcessorTest, NothingReachesTheEncoderBeforeTheFirstFrame) {
    pump_->setIsDeliveringMediaData(true);
    loop_.advance(510ms);
    EXPECT_TRUE(session_->encoder().calls.empty());
    EXPECT_EQ(pump_->startPlaybackTime(), 0u);
    EXPECT_TRUE(session_->sounds[0]->starts.empty());
    EXPECT_EQ(log_.count("WARNING: -[SampleProcessor grabVideoFrame] called when a video frame is not available, "
                         "skipping a frame"),
              16u);

    // The first frame fixes the stream clock and starts the sound at its capture time.
    pump_->updateCurrentVideoFrame(frame(), 1);
    loop_.advance(34ms);
    ASSERT_EQ(session_->encoder().calls.size(), 1u);
    const uint64_t first = session_->encoder().calls[0].captureTime;
    EXPECT_EQ(pump_->startPlaybackTime(), first);
    EXPECT_EQ(session_->sounds[0]->starts, std::vector<uint64_t>{first});
    // The grid went on through the skipped ticks: no stall copies.
    loop_.advance(1s);
    EXPECT_FALSE(log_.contains("Inject"));
}

TEST_F(SampleProcessorTest, StopEndsTheLoopAndStopsEncoderAndSound) {
    startWithFrame();
    loop_.advance(100ms);
    const size_t before = session_->encoder().calls.size();
    pump_->stopOperation();
    loop_.advance(1s);
    EXPECT_EQ(session_->encoder().calls.size(), before);
    EXPECT_TRUE(session_->encoder().stopped);
    EXPECT_TRUE(session_->sounds[0]->stopped);
    EXPECT_FALSE(pump_->videoEncodingSerialQueue());
    // A stopped pump may be started again.
    pump_->setIsDeliveringMediaData(true);
    loop_.advance(100ms);
    EXPECT_GT(session_->encoder().calls.size(), before);
}

// The encoder works on its own queue: while it is busy the pump's ticks stay on the grid, at
// most two frames wait, and the newest ones are the ones encoded.
TEST_F(SampleProcessorTest, ASlowEncodeNeitherDelaysTicksNorQueuesUpFrames) {
    createPump(/*busyEncoder=*/true);
    const uint64_t first = startWithFrame();
    loop_.advance(101ms);  // ticks at 0, 1, 2 and 3 intervals; the encoder has not run yet
    EXPECT_TRUE(session_->encoder().calls.empty());
    encoderLoop_.runUntilIdle();
    auto times = captureTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_NEAR(double(times[0] - first), double(grid(2)), 2);
    EXPECT_EQ(pump_->framesDroppedBeforeEncoding(), 2u);

    // Back in step: every grid point reaches the encoder, none twice, no stall copies.
    for (int i = 0; i < 30; ++i) {
        loop_.advance(std::chrono::nanoseconds(kInterval30));
        encoderLoop_.runUntilIdle();
    }
    times = captureTimes();
    EXPECT_EQ(times.size(), 32u);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(double(times[i] - times[i - 1]), double(kInterval30), 1) << i;
    EXPECT_EQ(pump_->framesDroppedBeforeEncoding(), 2u);
    EXPECT_FALSE(log_.contains("Inject"));
    EXPECT_FALSE(log_.contains("HPC issues"));
    pump_->stopOperation();
}

// A frame that was to start an HLS segment and gave way hands its key frame on.
TEST_F(SampleProcessorTest, ADroppedSegmentStartMovesToTheNextFrame) {
    session_->cmaf = false;
    session_->hls = true;
    createPump(/*busyEncoder=*/true);
    const uint64_t first = startWithFrame();
    loop_.advance(101ms);
    encoderLoop_.runUntilIdle();
    const auto& calls = session_->encoder().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NEAR(double(calls[0].captureTime - first), double(grid(2)), 2);
    EXPECT_TRUE(calls[0].newSegment);
    EXPECT_FALSE(calls[1].newSegment);
    pump_->stopOperation();
}

// Frames already handed off are encoded before the encoder stops: the muxer, finalised
// after the pump, still gets them.
TEST_F(SampleProcessorTest, StopEncodesTheWaitingFramesFirst) {
    createPump(/*busyEncoder=*/true);
    startWithFrame();
    loop_.advance(40ms);
    EXPECT_TRUE(session_->encoder().calls.empty());
    pump_->stopOperation();
    EXPECT_EQ(session_->encoder().calls.size(), 2u);
    EXPECT_TRUE(session_->encoder().stopped);
    EXPECT_EQ(session_->encoder().callsAtStop, 2u);
}

// Receiver apps are told the picture's shape; the session hears of each change once, and the
// settings file never sees it.
TEST_F(SampleProcessorTest, ReportsTheFramesAspectRatioUpOncePerChange) {
    platform::UserDefaults::standard().removeObjectForKey("aspectRatio");
    startWithFrame();
    loop_.advance(100ms);
    EXPECT_EQ(session_->aspectRatios, std::vector<std::string>{"0.5625"});
    pump_->updateCurrentVideoFrame(frame(1280, 800), 1);
    loop_.advance(100ms);
    EXPECT_EQ(session_->aspectRatios, (std::vector<std::string>{"0.5625", "0.625"}));
    EXPECT_FALSE(platform::UserDefaults::standard().hasStoredValue("aspectRatio"));
}

struct RouteCase {
    const char* name;
    bool cmaf, hls, tsPackager;
    size_t encoded;  // of the 32 frames in 31 intervals
    std::vector<size_t> newSegmentAt;
};
const RouteCase kRouteCases[] = {
    {"CMAF receiver", true, false, false, 32, {}},
    // The first frame and the first one more than 1 s of stream time later start segments.
    {"HLS receiver", false, true, false, 32, {0, 31}},
    {"MPEG-TS receiver with a packager", false, false, true, 32, {}},
    {"MPEG-TS receiver without a packager", false, false, false, 0, {}},
};

TEST_F(SampleProcessorTest, RoutesFramesByReceiverKind) {
    for (const auto& c : kRouteCases) {
        SCOPED_TRACE(c.name);
        session_ = std::make_shared<FakeSession>();
        session_->cmaf = c.cmaf;
        session_->hls = c.hls;
        session_->tsPackager = c.tsPackager;
        session_->muxer = std::make_shared<fakes::RecordingMuxer>();
        createPump();
        startWithFrame();
        loop_.advance(std::chrono::nanoseconds(grid(31)) + 1ms);
        const auto& calls = session_->encoder().calls;
        EXPECT_EQ(calls.size(), c.encoded);
        std::vector<size_t> segments;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].newSegment) segments.push_back(i);
        }
        EXPECT_EQ(segments, c.newSegmentAt);
        // The encoder learns its packager once, before its first frame, never per frame.
        const auto& outputs = session_->encoder().outputs;
        if (c.encoded) {
            ASSERT_EQ(outputs.size(), 1u);
            EXPECT_EQ(outputs[0].first, c.cmaf ? session_->muxer : nullptr);
            EXPECT_EQ(outputs[0].second != nullptr, c.tsPackager);
        }
        EXPECT_NE(pump_->startPlaybackTime(), 0u);
        pump_->stopOperation();
    }
}

TEST_F(SampleProcessorTest, TheMpegTsPackagerFollowsTheStreamClock) {
    session_->cmaf = false;
    session_->tsPackager = true;
    createPump();
    const uint64_t first = startWithFrame();
    pump_->setPlaybackAccelerationAccumulatedTime(500);
    ASSERT_EQ(session_->tsTimes.size(), 2u);
    EXPECT_EQ(session_->tsTimes[0], std::make_pair(first, uint64_t(0)));
    EXPECT_EQ(session_->tsTimes[1], std::make_pair(first, uint64_t(500)));
}

// A change of the session's stream settings reaches the running pump as one event, from
// the next tick on; a change nobody announced does not.
TEST_F(SampleProcessorTest, SettingsChangedInTheSessionReachTheRunningPumpAsAnEvent) {
    startWithFrame();
    loop_.advance(1s);
    const size_t atThirty = session_->encoder().calls.size();
    EXPECT_NEAR(double(atThirty), 31, 1);
    session_->settings.framesPerSecond = 10;  // unannounced: the pump keeps its 30
    loop_.advance(1s);
    const size_t atSixty = session_->encoder().calls.size();
    EXPECT_NEAR(double(atSixty - atThirty), 30, 1);
    pump_->streamSettingsDidChange(session_->settings);
    loop_.advance(1s);
    EXPECT_NEAR(double(session_->encoder().calls.size() - atSixty), 10, 1);
    EXPECT_EQ(pump_->videoSettings().framesPerSecond, 10u);
}

TEST_F(SampleProcessorTest, SamsungPresetSizeChangeRecreatesTheEncoder) {
    session_ = std::make_shared<FakeSession>();
    session_->alias = "SamsungTVNative";
    createPump();
    startWithFrame();
    auto first = session_->encoders.back();
    ASSERT_EQ(first->calls.size(), 1u);

    // A receiver-app preset moved the stream to 720p: the session asked once for the new
    // encoder, not at every tick.
    session_->upcalls = 0;
    session_->framesPerSecond = 25;
    session_->maxKeyFrameInterval = 15;
    pump_->streamSettingsDidChange({1280, 720, 25, 15});
    loop_.advance(200ms);
    ASSERT_EQ(session_->encoders.size(), 2u);
    EXPECT_EQ(session_->encoderRequests.back().width, 1280);
    EXPECT_EQ(session_->encoderRequests.back().height, 720);
    EXPECT_NEAR(double(session_->encoders.back()->calls.size()), 5, 1);
    EXPECT_EQ(session_->upcalls, 1);
    EXPECT_TRUE(log_.contains("Change the stream resolution/keyframeInterval to 1280 x 720, 15"));
    pump_->stopOperation();

    // Other receivers keep their encoder whatever the settings say.
    session_ = std::make_shared<FakeSession>();
    createPump();
    startWithFrame();
    pump_->streamSettingsDidChange({640, 360, 30, 0});
    loop_.advance(40ms);
    EXPECT_EQ(session_->encoders.size(), 1u);
}

TEST_F(SampleProcessorTest, AccelerationWithholdsFramesAndAccumulatesTheSkippedTime) {
    const uint64_t first = startWithFrame();
    const uint64_t start = first + 100'000'000;
    const uint64_t end = first + 400'000'000;
    pump_->setCurrentPlaybackAccelerationStartTime(start);
    pump_->setCurrentPlaybackAccelerationEndTime(end);
    loop_.advance(600ms);

    uint64_t firstAfter = 0;
    for (uint64_t t : captureTimes()) {
        EXPECT_FALSE(t > start && double(t) < double(end) - 1e9 / 30) << "withheld frame delivered at " << t - first;
        if (t >= start && !firstAfter) firstAfter = t;
    }
    ASSERT_NE(firstAfter, 0u);
    EXPECT_EQ(pump_->playbackAccelerationAccumulatedTime(), firstAfter - start);
    // The encoder is handed each frame's presentation time: the skipped time is taken out.
    for (const auto& call : session_->encoder().calls) {
        const uint64_t skipped = call.captureTime >= firstAfter ? firstAfter - start : 0;
        EXPECT_EQ(call.pts, call.captureTime - first - skipped);
    }
    EXPECT_EQ(pump_->lastPlaybackAccelerationEndTime(), firstAfter);
    EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), 0u);
    EXPECT_EQ(pump_->currentPlaybackAccelerationEndTime(), 0u);
    EXPECT_EQ(log_.count("Finished acceleration"), 1u);
}

TEST_F(SampleProcessorTest, WindowMirroringTakesAScreenshotPerTickWithoutStallCopies) {
    pump_->setCapturedWindowNumber(42);  // the user picked a window mid-session
    pump_->setIsDeliveringMediaData(true);
    loop_.runUntilIdle();
    loop_.manualClock().advance(1s);
    loop_.runUntilIdle();
    EXPECT_EQ(session_->encoder().calls.size(), 2u);
    // NV12 is asked for exactly when the encoder is the software one.
    EXPECT_EQ(session_->screenshotRequests, (std::vector<bool>{true, true}));
    EXPECT_FALSE(log_.contains("Inject"));
}

TEST_F(SampleProcessorTest, SoundPassesOnlyWhileThePumpRuns) {
    platform::AudioSampleBuffer sample;
    pump_->deliverAudioSample(sample);
    EXPECT_EQ(session_->sounds[0]->samples, 0);
    startWithFrame();
    pump_->deliverAudioSample(sample);
    EXPECT_EQ(session_->sounds[0]->samples, 1);

    // The user turned the sound on: the session hands the pump a new sound stream.
    loop_.manualClock().advance(5ms);
    session_->sounds.push_back(std::make_shared<fakes::FakeSound>(false));
    pump_->replaceSoundStream(session_->sounds.back());
    ASSERT_EQ(session_->sounds.size(), 2u);
    EXPECT_TRUE(session_->sounds[0]->stopped);
    EXPECT_FALSE(session_->sounds[1]->silent);
    EXPECT_EQ(session_->sounds[1]->starts, std::vector<uint64_t>{now()});
    pump_->deliverAudioSample(sample);
    EXPECT_EQ(session_->sounds[1]->samples, 1);
}

}  // namespace
}  // namespace orv
