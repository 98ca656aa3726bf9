#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/pipeline/SampleProcessor.h"
#include "app/pipeline/StreamSettings.h"
#include "fakes/FakeFramePumpSession.h"
#include "fakes/LogCapture.h"
#include "fakes/PipelineTestSupport.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSession;
using platform::PixelBuffer;
using platform::PixelFormat;

constexpr uint64_t kFrameStep = 33'333'333;  // one sample per frame at 30 per second

uint64_t nanos(double seconds) { return uint64_t(std::llround(seconds * 1e9)); }
// The n-th capture time after the first of a pump that has ticked on time: whole intervals.
uint64_t grid(uint64_t n) { return n * kFrameStep; }

// A frame pump on the MPEG-TS road of a DLNA TV, with real stream settings (1080p: tier
// maxima 1,500,000 / 1,016,667 / 533,334 / 50,001 bytes per second) and a packager whose
// backlog the test sets; everything runs on virtual time.
class SampleProcessorAdaptiveTest : public ::testing::Test {
protected:
    void SetUp() override { makePump(); }

    void makePump(double margin = 2.5, double bufferMargin = -1.0) {
        session_ = std::make_shared<FakeSession>();
        session_->alias = alias_;
        session_->cmaf = cmaf_;
        session_->tsPackager = true;
        session_->tsInput = packager_;
        session_->x264Encoder = x264_;
        session_->mirroring = mirroring_;
        session_->stream =
            std::make_unique<StreamSettings>(SessionConfig::forReceiver(alias_, cmaf_),
                                             std::weak_ptr<MirroringSessionContext>(), loop_.manualClock());
        VideoSettings video;
        video.width = 1920;
        video.height = 1080;
        video.framesPerSecond = 30;
        video.maxKeyFrameInterval = 15;
        video.playbackAccelerationMargin = margin;
        video.bufferDurationAccelerationMargin = bufferMargin;
        video.dataRateVT.maxBytesPerSecond = 1'500'000;
        video.maxPlaybackAccelerationSec = 4;
        session_->stream->setVideoSettings(video);
        session_->stream->updateAdaptiveSettingsTiers();
        pump_ = session_->makePump(loop_.manualClock(), [this](const std::string&) {
            return std::shared_ptr<platform::RunLoop>(&loop_, [](platform::RunLoop*) {});
        });
        setTier(2);
        settings().setCurrentPlaybackAccelerationMargin(margin < 0 ? -1 : int64_t(nanos(margin)));
    }

    StreamSettings& settings() { return *session_->stream; }
    uint64_t now() { return loop_.manualClock().nowNanos(); }

    void setTier(uint32_t tier) {
        settings().updateStreamSettingsForTier(tier, true);
        pump_->resetStatistics();
    }

    // One backlog sample per frame for the given stretch of virtual time.
    void sampleFor(uint64_t backlog, double seconds) {
        const uint64_t end = now() + nanos(seconds);
        while (now() <= end) {
            pump_->adaptStreamSettingsForTSBufferSize(backlog);
            loop_.manualClock().advance(std::chrono::nanoseconds(kFrameStep));
        }
    }

    std::shared_ptr<PixelBuffer> frame() { return PixelBuffer::create(PixelFormat::kNV12FullRange, 1920, 1080); }

    fakes::LogCapture log_;
    platform::ManualRunLoop loop_;
    std::string alias_ = "LGDLNATV";
    bool cmaf_ = false;
    bool x264_ = false;
    bool mirroring_ = true;
    std::shared_ptr<fakes::RecordingTSPackager> packager_ = std::make_shared<fakes::RecordingTSPackager>();
    std::shared_ptr<FakeSession> session_;
    std::shared_ptr<SampleProcessor> pump_;
};

TEST_F(SampleProcessorAdaptiveTest, BacklogAverageCoversTheLast60Samples) {
    EXPECT_EQ(pump_->averagebufferSampleSize(), 0);
    pump_->placeBufferSizeSample(1);
    pump_->placeBufferSizeSample(2);
    EXPECT_EQ(pump_->averagebufferSampleSize(), 1);  // integer division
    pump_->resetStatistics();
    pump_->placeBufferSizeSample(1'000'000);
    for (int i = 0; i < 60; ++i) pump_->placeBufferSizeSample(100);
    EXPECT_EQ(pump_->averagebufferSampleSize(), 100);  // the oldest fell out
}

struct TierCase {
    const char* name;
    const char* alias;
    uint32_t startTier;
    uint64_t backlog;
    double seconds;
    uint32_t tier;
};

const TierCase kTierCases[] = {
    {"excess for less than 2 s", "LGDLNATV", 2, 600'000, 1.95, 2},
    {"excess for more than 2 s moves down", "LGDLNATV", 2, 600'000, 2.05, 3},
    {"low backlog for less than 3 s", "LGDLNATV", 2, 300'000, 2.95, 2},
    {"low backlog for more than 3 s moves up", "LGDLNATV", 2, 300'000, 3.05, 1},
    {"dead zone between two thirds and the maximum", "LGDLNATV", 2, 400'000, 30, 2},
    {"excess at the lowest tier", "LGDLNATV", 3, 600'000, 30, 3},
    {"no backlog at the best tier", "LGDLNATV", 0, 0, 30, 0},
    {"each further step waits anew", "LGDLNATV", 1, 1'100'000, 4.05, 2},
    {"two steps after two waits", "LGDLNATV", 1, 1'100'000, 4.15, 3},
    {"a receiver whose tier never moves", "PhilipsTV", 2, 600'000, 30, 2},
};

TEST_F(SampleProcessorAdaptiveTest, BacklogMovesTheQualityTierAfterItHoldsLongEnough) {
    for (const auto& c : kTierCases) {
        SCOPED_TRACE(c.name);
        alias_ = c.alias;  // settled when the session is built
        makePump();
        setTier(c.startTier);
        sampleFor(c.backlog, c.seconds);
        EXPECT_EQ(settings().currentAdaptiveSettingsTier(), c.tier);
    }
}

// A relay link slower than the stream: its pump drops whole cuts and so holds little, yet
// the tier must follow what the link carries.
TEST_F(SampleProcessorAdaptiveTest, DropsOnTheWayToTheReceiverMoveTheTierDownLikeExcess) {
    struct Case {
        const char* name;
        double dropsFor;  // a drop with every frame for this long, then none
        double seconds;   // in all
        uint32_t tier;
    };
    // 400,000 bytes waiting at tier 2 is in the dead zone: only the drops can move the tier.
    for (const Case& c : {Case{"drops for less than 2 s", 1.9, 1.9, 2}, Case{"drops for more than 2 s", 2.1, 2.1, 3},
                          Case{"one drop", 0.01, 30, 3}}) {
        SCOPED_TRACE(c.name);
        makePump();
        packager_->downstreamDropTime = 0;
        const uint64_t dropsEnd = now() + nanos(c.dropsFor);
        const uint64_t end = now() + nanos(c.seconds);
        while (now() <= end) {
            if (now() <= dropsEnd) packager_->downstreamDropTime = now();
            pump_->adaptStreamSettingsForTSBufferSize(400'000);
            loop_.manualClock().advance(std::chrono::nanoseconds(kFrameStep));
        }
        EXPECT_EQ(settings().currentAdaptiveSettingsTier(), c.tier);
    }
}

// A relay link and its pump, frame by frame on virtual time: the encoder makes its tier's
// maximum (a busy screen), the pump sends at most 50 messages a second and a frame takes
// whole messages of 10,000 bytes, the link carries `linkRate` bytes a second; past 2 s of
// media the pump drops what waits and resumes at a key frame. What waits is the backlog the
// tier decision samples.
struct RelayLinkModel {
    double linkRate = 1e9;
    double waiting = 0;
    size_t drops = 0;

    // One frame at `tierRate`; answers whether the pump dropped.
    bool frame(double tierRate) {
        const double frameBytes = tierRate / 30;
        const double messages = std::ceil(frameBytes / 10'000);
        // Frames the pump can send a second, at whole messages each.
        const double pumpRate = 50.0 / messages * frameBytes;
        waiting += frameBytes;
        waiting = std::max(0.0, waiting - std::min(linkRate, pumpRate) / 30);
        if (waiting <= 2 * tierRate) return false;
        waiting = 0;
        ++drops;
        return true;
    }
};

// The user's uplink falls to 200 KB/s (150,000 bytes a second of stream under base64) for a
// minute and then frees: the tier steps down to a rate the link carries and the drops stop;
// it climbs back only as far as the pump carries, and once free it does not fall again.
TEST_F(SampleProcessorAdaptiveTest, ARelayLinkSlowerThanTheStreamStepsTheTierToWhatItCarriesAndBackOnceFree) {
    alias_ = "OONTS";
    makePump();
    setTier(0);
    RelayLinkModel link;
    constexpr double kSlowFrom = 30;
    const auto tiers = settings().adaptiveSettingsTiers();
    auto rate = [&] { return double(tiers[settings().currentAdaptiveSettingsTier()].dataRate.maxBytesPerSecond); };
    struct Phase {
        double linkRate;
        double seconds;
    };
    std::vector<std::pair<double, uint32_t>> steps;
    std::vector<double> dropTimes;
    double t = 0;
    size_t fallsAfterFree = 0;
    double fitted = -1;
    for (const Phase p : {Phase{1e9, kSlowFrom}, Phase{150'000, 60}, Phase{1e9, 90}}) {
        link.linkRate = p.linkRate;
        for (double end = t + p.seconds; t < end; t += 1.0 / 30) {
            const uint32_t before = settings().currentAdaptiveSettingsTier();
            if (link.frame(rate())) {
                packager_->downstreamDropTime = now();
                dropTimes.push_back(t);
            }
            pump_->adaptStreamSettingsForTSBufferSize(uint64_t(link.waiting));
            loop_.manualClock().advance(std::chrono::nanoseconds(kFrameStep));
            const uint32_t after = settings().currentAdaptiveSettingsTier();
            if (after != before) {
                steps.emplace_back(t, after);
                if (t >= kSlowFrom + 60 && after > before) ++fallsAfterFree;
            }
            if (fitted < 0 && t >= kSlowFrom && t < kSlowFrom + 60 && rate() < p.linkRate) fitted = t;
        }
        if (p.linkRate < 1e9) {
            EXPECT_LT(rate(), p.linkRate) << "at the end of the slow minute";
        }
    }
    std::string trace;
    for (const auto& [at, to] : steps) trace += std::to_string(to) + " at " + std::to_string(at) + " s; ";
    for (double d : dropTimes) trace += "drop " + std::to_string(d) + "; ";
    SCOPED_TRACE("tier steps: " + trace);
    std::printf("Relay link model, slow from %.0f to %.0f s: %s\n", kSlowFrom, kSlowFrom + 60, trace.c_str());
    // Free at the start: the best tier is within what the pump sends.
    EXPECT_TRUE(dropTimes.empty() || dropTimes.front() >= kSlowFrom) << "dropped at " << dropTimes.front() << " s";
    // Slow: a step down within seconds, on to a rate the link carries, and the drops stop there.
    ASSERT_GE(fitted, 0);
    ASSERT_FALSE(steps.empty());
    EXPECT_LE(steps.front().first - kSlowFrom, 8.0);
    EXPECT_LE(fitted - kSlowFrom, 20.0);
    for (double d : dropTimes) EXPECT_LT(d, fitted + 1) << "a drop at " << d << " s, after the tier fitted the link";
    // Free again: back to the best tier and no fall from there.
    EXPECT_EQ(settings().currentAdaptiveSettingsTier(), 0u);
    EXPECT_EQ(fallsAfterFree, 0u);
}

// A pump drops once each time its queue reaches the bound, seconds apart: each drop holds
// the indication past a step's wait, so the tier steps down.
TEST_F(SampleProcessorAdaptiveTest, DropBurstsSecondsApartStepTheTierDown) {
    struct Case {
        const char* name;
        double every;  // a burst this often
        int dropsPerBurst;
        double seconds;
        uint32_t tier;
    };
    for (const Case& c : {Case{"a drop every 5 s", 5, 1, 6, 3}, Case{"a burst every 5 s", 5, 3, 6, 3}}) {
        SCOPED_TRACE(c.name);
        makePump();
        const uint64_t start = now();
        double nextBurst = 0;
        int left = 0;
        while (now() <= start + nanos(c.seconds)) {
            const double t = double(now() - start) / 1e9;
            if (t >= nextBurst) {
                left = c.dropsPerBurst;
                nextBurst += c.every;
            }
            if (left > 0 && left--) packager_->downstreamDropTime = now();
            // Within the dead zone at tier 2: only the drops can move the tier.
            pump_->adaptStreamSettingsForTSBufferSize(400'000);
            loop_.manualClock().advance(std::chrono::nanoseconds(kFrameStep));
        }
        EXPECT_EQ(settings().currentAdaptiveSettingsTier(), c.tier);
    }
}

// A climb the link cannot carry goes back at once, before the pump's bound drops anything,
// and the next try at that tier waits twice as long.
TEST_F(SampleProcessorAdaptiveTest, AClimbOnTrialGoesBackAtOnceAndTheNextTryWaitsLonger) {
    setTier(1);
    for (int i = 0; i < 200 && settings().currentAdaptiveSettingsTier() == 1; ++i) {
        packager_->downstreamDropTime = now();
        pump_->adaptStreamSettingsForTSBufferSize(100'000);
        loop_.manualClock().advance(std::chrono::nanoseconds(kFrameStep));
    }
    ASSERT_EQ(settings().currentAdaptiveSettingsTier(), 2u);
    // Back to tier 1, which failed, only after 10 s of a low backlog.
    const uint64_t fell = now();
    while (settings().currentAdaptiveSettingsTier() == 2 && now() - fell < nanos(60)) sampleFor(100'000, 0.1);
    ASSERT_EQ(settings().currentAdaptiveSettingsTier(), 1u);
    EXPECT_GE(double(now() - fell) / 1e9, 10.0);
    EXPECT_LE(double(now() - fell) / 1e9, 14.0);
    // Half a second of backlog at tier 1's rate, while on trial: back at once.
    sampleFor(1'016'667, 0.1);
    EXPECT_EQ(settings().currentAdaptiveSettingsTier(), 2u);
    const uint64_t fellAgain = now();
    while (settings().currentAdaptiveSettingsTier() == 2 && now() - fellAgain < nanos(60)) sampleFor(100'000, 0.1);
    ASSERT_EQ(settings().currentAdaptiveSettingsTier(), 1u);
    EXPECT_GE(double(now() - fellAgain) / 1e9, 20.0);
    // This time the link keeps up: past its trial the climb holds, and the next follows.
    sampleFor(100'000, 9.5);
    EXPECT_EQ(settings().currentAdaptiveSettingsTier(), 1u);
    sampleFor(100'000, 1.0);
    EXPECT_EQ(settings().currentAdaptiveSettingsTier(), 0u);
}

TEST_F(SampleProcessorAdaptiveTest, MovingDownClearsTheSamplesButMovingToTheBestTierKeepsThem) {
    struct Case {
        uint32_t startTier;
        uint64_t backlog;
        uint32_t tier;
        int64_t averageAfter;
    };
    for (const Case& c : {Case{2, 600'000, 3, 0}, Case{1, 100'000, 0, 100'000}}) {
        SCOPED_TRACE(c.tier);
        makePump();
        setTier(c.startTier);
        for (int i = 0; i < 200 && settings().currentAdaptiveSettingsTier() == c.startTier; ++i) {
            pump_->adaptStreamSettingsForTSBufferSize(c.backlog);
            loop_.manualClock().advance(std::chrono::nanoseconds(kFrameStep));
        }
        EXPECT_EQ(settings().currentAdaptiveSettingsTier(), c.tier);
        EXPECT_EQ(pump_->averagebufferSampleSize(), c.averageAfter);
        EXPECT_EQ(settings().adaptiveSettingsTierChangeIndication(), 0);
    }
}

TEST_F(SampleProcessorAdaptiveTest, RunningPumpSamplesThePackagersBacklogWithEveryFrame) {
    packager_->backlogBytes = 600'000;
    pump_->updateCurrentVideoFrame(frame(), 1);
    pump_->setIsDeliveringMediaData(true);
    loop_.advance(1900ms);
    EXPECT_EQ(settings().currentAdaptiveSettingsTier(), 2u);
    loop_.advance(200ms);
    EXPECT_EQ(settings().currentAdaptiveSettingsTier(), 3u);
    EXPECT_GE(session_->encoder().calls.size(), 62u);  // every frame still encoded
}

// ---- acceleration from the receiver's delay ---------------------------------------------------

struct DelayCase {
    const char* name;
    double margin;
    std::vector<double> delays;  // only the last may accelerate
    double amount;               // 0: no acceleration
    double marginAfter;
    double lastDelay;
    double lastEndAgo = -1;  // seconds since the previous acceleration ended; negative: none
    const char* alias = "LGDLNATV";
    bool cmaf = false;
    double receiverSkip = 0;
};

const DelayCase kDelayCases[] = {
    {"within a second of the margin and of the previous delay", 2.5, {2.5, 3.0}, 0, 2.5, 3.0},
    {"more than a second over the margin", 2.5, {2.5, 3.0, 3.6}, 1.1, 2.75, 3.6},
    {"a jump of more than a second", 2.5, {1.0, 2.6}, 0.1, 2.75, 2.6},
    {"no more than one frame to skip", 2.5, {1.0, 2.52}, 0, 2.5, 2.52},
    {"capped by the longest acceleration", 2.5, {10.0}, 4.0, 2.75, 10.0},
    {"acceleration disabled", -1.0, {10.0}, 0, -1.0, 0},
    {"half a second after the last acceleration", 2.5, {10.0}, 0, 2.5, 0, 0.5},
    {"a second and a half after it", 2.5, {10.0}, 4.0, 2.75, 10.0, 1.5},
    {"LG receiver app over CMAF decides", 2.5, {0.2}, 0.5, 2.75, 0.2, -1, "LGTVNative", true, 0.5},
    {"LG receiver app that cannot tell", 2.5, {0.2}, 0, 2.5, 0.2, -1, "LGTVNative", true, 0},
    {"LG receiver app without CMAF", 2.5, {0.2}, 0, 2.5, 0.2, -1, "LGTVNative", false, 0.5},
};

TEST_F(SampleProcessorAdaptiveTest, ReceiverDelayAcceleratesByWhatExceedsTheMargin) {
    for (const auto& c : kDelayCases) {
        SCOPED_TRACE(c.name);
        alias_ = c.alias;
        cmaf_ = c.cmaf;
        makePump(c.margin);
        session_->receiverSkip = nanos(c.receiverSkip);
        pump_->setIsDeliveringMediaData(true);
        if (c.lastEndAgo >= 0) pump_->setLastPlaybackAccelerationEndTime(now() - nanos(c.lastEndAgo));
        for (double delay : c.delays) pump_->acceleratePlaybackForDelay(nanos(delay));

        const uint64_t start = now();
        if (c.amount > 0) {
            EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), start);
            EXPECT_EQ(pump_->currentPlaybackAccelerationEndTime(), start + nanos(c.amount));
            ASSERT_EQ(session_->sounds.back()->skips.size(), 1u);
            EXPECT_EQ(session_->sounds.back()->skips[0], std::make_pair(start, start + nanos(c.amount)));
        } else {
            EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), 0u);
            EXPECT_TRUE(session_->sounds.back()->skips.empty());
        }
        EXPECT_EQ(settings().currentPlaybackAccelerationMargin(), c.margin < 0 ? -1 : int64_t(nanos(c.marginAfter)));
        EXPECT_EQ(pump_->lastPlaybackDelay(), nanos(c.lastDelay));
        if (c.receiverSkip > 0 && c.cmaf) {
            ASSERT_EQ(session_->skipRequests.size(), 1u);
            EXPECT_EQ(session_->skipRequests[0].fps, 30u);
            EXPECT_EQ(session_->skipRequests[0].keyFrameInterval, 15u);
        }
        pump_->stopOperation();
    }
    EXPECT_TRUE(log_.contains(
        "TV playback is 3.6000 sec late, accelerating by 1.1000 sec. Increasing acceleration margin to 2.75"));
}

// A receiver 4 s behind: 1.5 s of frames and sound are withheld and the stream clock carries on
// from where it stopped, so the receiver's picture jumps forward by what was withheld.
TEST_F(SampleProcessorAdaptiveTest, ReceiverPositionWithholdsAStretchAndTheStreamClockCloses) {
    packager_->backlogBytes = 400'000;  // dead zone: the tier stays
    const uint64_t t0 = now();
    pump_->updateCurrentVideoFrame(frame(), 1);
    pump_->setIsDeliveringMediaData(true);
    loop_.advance(10s + 10ms);
    const size_t before = session_->encoder().calls.size();
    ASSERT_EQ(session_->encoder().calls.back().captureTime, t0 + grid(300));

    pump_->updateCurrentTrackPosition(6.0);  // 10.01 s produced: 4.01 s late, margin 2.5
    const uint64_t start = t0 + nanos(10.01);
    EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), start);
    EXPECT_EQ(pump_->currentPlaybackAccelerationEndTime(), start + nanos(1.51));
    EXPECT_EQ(settings().currentPlaybackAccelerationMargin(), int64_t(nanos(2.75)));

    loop_.advance(3s);
    const auto& calls = session_->encoder().calls;
    ASSERT_GT(calls.size(), before + 1);
    // The first frame out of the window is the first grid point no sooner than one frame
    // before its end.
    const uint64_t resumed = t0 + grid(345);
    EXPECT_EQ(calls[before].captureTime, resumed);
    EXPECT_EQ(pump_->playbackAccelerationAccumulatedTime(), resumed - start);
    EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), 0u);
    EXPECT_EQ(pump_->lastPlaybackAccelerationEndTime(), resumed);
    // Presentation times go on without the hole: less than a frame after the last one sent.
    const uint64_t gap = calls[before].pts - calls[before - 1].pts;
    EXPECT_GT(gap, 0u);
    EXPECT_LT(gap, kFrameStep);
    for (size_t i = before + 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].captureTime - calls[i - 1].captureTime,
                                                                 calls[i].pts - calls[i - 1].pts);
    ASSERT_FALSE(session_->tsTimes.empty());
    EXPECT_EQ(session_->tsTimes.back(), std::make_pair(t0, resumed - start));
    EXPECT_EQ(session_->sounds.back()->skips, (std::vector<std::pair<uint64_t, uint64_t>>{{start, start + nanos(1.51)}}));
    EXPECT_EQ(log_.count("Finished acceleration"), 1u);

    // Ahead of what was produced: only logged.
    pump_->updateCurrentTrackPosition(1000.0);
    EXPECT_TRUE(log_.contains("TV playback reported to be"));
    EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), 0u);
}

TEST_F(SampleProcessorAdaptiveTest, PositionBeforeTheFirstFrameMeasuresNothing) {
    pump_->setIsDeliveringMediaData(true);  // no frame has gone out yet
    pump_->updateCurrentTrackPosition(0.0);
    EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), 0u);
    EXPECT_EQ(pump_->lastPlaybackDelay(), 0u);
}

// ---- acceleration from the sender's own backlog -----------------------------------------------

struct BacklogCase {
    const char* name;
    double bufferMargin;
    double buffered;  // seconds since the oldest data waiting in the packager; 0: none
    double amount;    // 0: no acceleration, the frame is encoded
    bool x264 = false;
    bool mirroring = true;
    double lastEndAgo = -1;
};

const BacklogCase kBacklogCases[] = {
    {"backlog past the margin", 0.5, 1.5, 1.4},
    {"capped by the longest acceleration", 0.5, 6.0, 4.0},
    {"backlog within the margin", 0.5, 0.4, 0},
    {"nothing buffered", 0.5, 0, 0},
    {"margin switched off", -1.0, 6.0, 0},
    {"software encoder", 0.5, 1.5, 0, true},
    {"receiver not playing yet", 0.5, 1.5, 0, false, false},
    {"less than 2 s after the last acceleration", 0.5, 1.5, 0, false, true, 1.9},
    {"more than 2 s after it", 0.5, 1.5, 1.4, false, true, 2.1},
};

TEST_F(SampleProcessorAdaptiveTest, SenderBacklogOlderThanItsMarginSkipsTheFrameAndAccelerates) {
    for (const auto& c : kBacklogCases) {
        SCOPED_TRACE(c.name);
        alias_ = "SamsungTVNative";
        x264_ = c.x264;
        mirroring_ = c.mirroring;
        makePump(-1.0, c.bufferMargin);
        pump_->setIsDeliveringMediaData(true);
        if (c.lastEndAgo >= 0) pump_->setLastPlaybackAccelerationEndTime(now() - nanos(c.lastEndAgo));
        packager_->backlogBytes = 2'500'000;
        packager_->oldestCaptureTime = c.buffered > 0 ? now() - nanos(c.buffered) : 0;
        pump_->deliverVideoFrame(frame(), now());
        loop_.runUntilIdle();  // the hand-off to the encoder's queue

        if (c.amount > 0) {
            EXPECT_TRUE(session_->encoder().calls.empty());
            EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), now());
            EXPECT_EQ(pump_->currentPlaybackAccelerationEndTime(), now() + nanos(c.amount));
            EXPECT_EQ(session_->sounds.back()->skips.size(), 1u);
        } else {
            EXPECT_EQ(session_->encoder().calls.size(), 1u);
            EXPECT_EQ(pump_->currentPlaybackAccelerationStartTime(), 0u);
        }
        EXPECT_EQ(settings().currentPlaybackAccelerationMargin(), -1);  // never changed by it
        pump_->stopOperation();
    }
    EXPECT_TRUE(log_.contains("1.50 sec of stream data is buffered on the sender, will try accelerating by 1.40 "
                              "sec. TS buffer size: 2500000 bytes (2.50 MB)"));
    EXPECT_TRUE(log_.contains("Accelerating by 1.40 sec"));
}

}  // namespace
}  // namespace orv
