/*
 * Drives StreamSettings, which is built from a session config, a mirroring session, its clock and
 * an encoder factory, through encoder creation, per-receiver rules, adaptive tiers, acceleration
 * margins and mid-session presets. Two factories stand in for a machine with and one without a
 * hardware encoder: the first hands out fakes that record the data rates pushed to them, the
 * second refuses the session-encoder request so libx264 is used. Fake sessions record what
 * StreamSettings tells them, such as margins and playback URLs. Two subclasses react to those
 * calls, one to prove no lock is held during them and one to push a new config mid-call.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>

#include "fakes/PipelineTestSupport.h"
#include "app/pipeline/H264EncoderX264.h"
#include "app/pipeline/StreamSettings.h"

namespace orv {
namespace {

using fakes::FakeMirroringSession;
using fakes::LogWatch;

// A hardware encoder as the factory would hand out on a machine with a GPU; records the data
// rates the tiers give it.
class FakeHardwareEncoder : public H264Encoder {
public:
    // Answers the stream size and key-frame interval from the settings it was made with, so the
    // getters reflect what the factory was asked for.
    FakeHardwareEncoder(const VideoSettings& settings, const H264EncoderContext& context)
        : H264Encoder(std::move(context)), settings_(settings) {}
    bool isHWAccelerated() const override { return true; }
    uint32_t streamWidth() const override { return settings_.width; }
    uint32_t streamHeight() const override { return settings_.height; }
    uint32_t maxKeyFrameInterval() const override { return settings_.maxKeyFrameInterval; }
    // Only records the rates; nothing else in the fake reacts to them.
    void setDataRateSettings(const DataRateSettings& rates) override { ratesGiven.push_back(rates); }

    VideoSettings settings_;
    // Every DataRateSettings pushed so far, in order; back() is the set in force.
    std::vector<DataRateSettings> ratesGiven;
};

// Shared by a factory's closure and the test: requests holds each pair of flags the factory was
// called with, in call order, and lastHardware the newest fake encoder.
struct FactoryLog {
    std::vector<std::pair<bool, bool>> requests;
    std::shared_ptr<FakeHardwareEncoder> lastHardware;
};

// Hardware present: every request for a session encoder succeeds in hardware.
StreamSettings::EncoderFactory hardwareFactory(std::shared_ptr<FactoryLog> log) {
    // With the first flag false the real libx264 encoder is built with both flags false; otherwise
    // a new fake hardware encoder is made and replaces lastHardware.
    return [log](bool vt, bool hw, const VideoSettings& s,
                 const H264EncoderContext& ctx) -> std::shared_ptr<H264Encoder> {
        log->requests.emplace_back(vt, hw);
        if (!vt) return H264Encoder::createEncoderWithVideoToolbox(false, false, s, ctx);
        log->lastHardware = std::make_shared<FakeHardwareEncoder>(s, ctx);
        return log->lastHardware;
    };
}

// No hardware: the session encoder cannot be created, the real libx264 encoder is.
StreamSettings::EncoderFactory softwareOnlyFactory(std::shared_ptr<FactoryLog> log) {
    return [log](bool vt, bool hw, const VideoSettings& s,
                 const H264EncoderContext& ctx) -> std::shared_ptr<H264Encoder> {
        log->requests.emplace_back(vt, hw);
        // The null result is the failure that leads StreamSettings to a second request with both
        // flags false, as the software-fallback test's request log shows.
        if (vt) return nullptr;
        return H264Encoder::createEncoderWithVideoToolbox(false, false, s, ctx);
    };
}

class StreamSettingsTest : public ::testing::Test {
protected:
    // Replaces settings_ on every call, so a reference returned earlier dangles afterwards.
    // session_->config() is read here, so the alias, road and window must be set on session_
    // before the call.
    StreamSettings& makeSettings(StreamSettings::EncoderFactory factory) {
        settings_ = std::make_unique<StreamSettings>(session_->config(), session_, session_->clock, std::move(factory));
        return *settings_;
    }

    std::shared_ptr<FakeMirroringSession> session_ = std::make_shared<FakeMirroringSession>();
    std::shared_ptr<FactoryLog> factoryLog_ = std::make_shared<FactoryLog>();
    std::unique_ptr<StreamSettings> settings_;
};

TEST_F(StreamSettingsTest, TargetResolutionIsWidenedTo16x9AndCappedByTheEncoder) {
    struct Case {
        FrameSize frame;
        bool softwareEncoderInUse;
        FrameSize expected;  // after truncation to whole pixels
    };
    // e.g. 2560x1600 is widened to 1600 * 16 / 9 = 2844.4 wide, truncated to 2844; with the
    // software encoder the same frame is capped to 1920x1080. For 3840x1600 the height is raised
    // instead, to 3840 * 9 / 16 = 2160.
    const Case cases[] = {
        {{1728, 1080}, false, {1920, 1080}},
        {{2560, 1600}, false, {2844, 1600}},
        {{2560, 1600}, true, {1920, 1080}},
        {{1080, 1920}, false, {1920, 1080}},  // portrait becomes landscape
        {{1920, 1080}, false, {1920, 1080}},
        {{3840, 1600}, false, {3840, 2160}},  // heightened, then within the cap
        {{5120, 2880}, false, {3840, 2160}},
        {{1280, 720}, true, {1280, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.frame.width << "x" << c.frame.height << " sw=" << c.softwareEncoderInUse);
        StreamSettings& s = makeSettings(softwareOnlyFactory(factoryLog_));
        // Building the encoder through the software-only factory is what puts libx264 in use; rows
        // that skip this call have no encoder, and the assertion below checks the flag before the
        // size is asked for.
        if (c.softwareEncoderInUse) s.initializeH264EncoderForFrameSize({1920, 1080});
        ASSERT_EQ(s.isUsingX264Encoder(), c.softwareEncoderInUse);
        FrameSize target = s.targetVideoResolutionForFrameSize(c.frame);
        // The target may carry a fraction, such as 2844.4, so it is compared after truncation to
        // whole pixels.
        EXPECT_EQ(std::trunc(target.width), c.expected.width);
        EXPECT_EQ(std::trunc(target.height), c.expected.height);
    }
}

// One expected VideoSettings per alias and road: size, frame rate, key-frame interval, the
// hardware rates (max, min, min when not playing), the libx264 rate fields, both acceleration
// margins, the acceleration cap in seconds and the tier chosen at start.
struct AliasCase {
    const char* alias;
    bool cmaf;
    FrameSize frame;
    uint32_t width, height, fps, keyFrameInterval;
    uint64_t max, min, minNP;
    bool intraRefresh, useCRF;
    uint32_t vbv, bitrateFactor;
    double margin, bufferMargin;
    uint64_t maxAccelerationSec;
    uint32_t initialTier;
};

// Hardware encoder present, whole display mirrored.
// clang-format off
const AliasCase kAliasCases[] = {
    // alias, cmaf, frame, w, h, fps, keyint, max, min, minNP, IR, CRF, vbv, factor, margin, bufMargin, maxAcc, tier
    {"CAST", true, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 0, false, true, 300, 1, -1.0, -1.0, 15, 0},
    {"CAST", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 0, false, true, 300, 1, 2.5, -1.0, 15, 0},
    {"CASTGoogle", true, {1280, 720}, 1280, 720, 30, 0, 500'000, 0, 0, false, true, 200, 1, -1.0, -1.0, 15, 0},
    {"SamsungTV", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 500'000, true, true, 300, 1, 3.0, -1.0, 4, 2},
    // Samsung receiver app: preset 2 (1080p, 1 MB/s, 25 fps) applied by the rules.
    {"SamsungTVNative", false, {1280, 720}, 1920, 1080, 25, 0, 1'000'000, 0, 0, true, false, 200, 1, -1.0, 0.5, 4, 0},
    {"SamsungTVNative", true, {1280, 720}, 1920, 1080, 30, 15, 1'000'000, 0, 0, true, false, 200, 1, -1.0, 0.5, 4, 0},
    {"ZUZSamsung", false, {1920, 1080}, 1920, 1080, 25, 0, 500'000, 0, 0, true, false, 300, 1, -1.0, 0.5, 4, 2},
    {"ZUZRoku", false, {1920, 1080}, 1920, 1080, 30, 0, 500'000, 0, 0, true, false, 300, 1, 1.5, -1.0, 4, 2},
    {"LGDLNATV", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 1'000'000, 1'000'000, true, false, 300, 1, 4.0, -1.0, 4, 2},
    {"LGTVNative", true, {1920, 1080}, 1920, 1080, 30, 15, 1'500'000, 0, 0, true, false, 300, 1, 2.5, -1.0, 4, 2},
    {"LGTVNative", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 1'000'000, true, false, 300, 1, 2.5, -1.0, 4, 2},
    {"OONCMAFLG", true, {1920, 1080}, 1920, 1080, 30, 15, 1'500'000, 0, 0, true, false, 300, 1, 2.5, -1.0, 4, 2},
    {"SonyTV", false, {1920, 1080}, 1920, 1080, 25, 0, 1'500'000, 500'000, 500'000, true, false, 300, 1, -1.0, -1.0, 4, 0},
    // 500,000 + 166,666, then raised to the 1,500,000 floor.
    {"PhilipsTV", false, {1280, 720}, 1280, 720, 30, 0, 1'500'000, 1'500'000, 1'500'000, true, false, 200, 2, -1.0, -1.0, 4, 0},
    {"PhilipsTV", false, {3840, 2160}, 3840, 2160, 30, 0, 4'000'000, 1'500'000, 1'500'000, true, false, 300, 2, -1.0, -1.0, 4, 0},
    {"ROKU", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 1'200'000, 1'200'000, false, true, 300, 1, 2.2, -1.0, 4, 2},
    {"PanasonicTV", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 2'000'000, true, false, 300, 1, 1.0, -1.0, 4, 2},
    {"ANDROIDTV", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 0, true, true, 300, 1, 1.5, -1.0, 15, 2},
    {"FireTVOON", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 0, true, true, 300, 1, 1.5, -1.0, 4, 2},
    {"HisenseTV", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 500'000, 500'000, true, false, 300, 1, 2.5, -1.0, 4, 2},
    {"TCLTV", false, {3840, 2160}, 3840, 2160, 30, 0, 1'500'000, 0, 0, true, false, 300, 1, 3.5, -1.0, 4, 2},
    {"ToshibaTV", false, {1920, 1080}, 1920, 1080, 30, 0, 1'500'000, 0, 0, true, false, 300, 1, 1.5, -1.0, 4, 2},
};
// clang-format on

TEST_F(StreamSettingsTest, ReceiverRulesPerAliasWithHardwareEncoder) {
    for (const auto& c : kAliasCases) {
        SCOPED_TRACE(testing::Message() << c.alias << (c.cmaf ? " CMAF" : " TS") << " " << c.frame.height);
        // A fresh session per row, so the alias and road set here are the ones the config handed
        // to makeSettings carries.
        session_ = std::make_shared<FakeMirroringSession>();
        session_->alias = c.alias;
        session_->cmaf = c.cmaf;
        StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
        s.initializeH264EncoderForFrameSize(c.frame);
        const VideoSettings v = s.videoSettings();
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.height, c.height);
        EXPECT_EQ(v.framesPerSecond, c.fps);
        EXPECT_EQ(v.maxKeyFrameInterval, c.keyFrameInterval);
        EXPECT_EQ(v.dataRateVT, (DataRateSettings{c.max, c.min, c.minNP}));
        EXPECT_EQ(v.dataRateX264, (X264RateSettings{c.intraRefresh, c.useCRF, c.vbv, c.bitrateFactor}));
        EXPECT_DOUBLE_EQ(v.playbackAccelerationMargin, c.margin);
        EXPECT_DOUBLE_EQ(v.bufferDurationAccelerationMargin, c.bufferMargin);
        EXPECT_EQ(v.maxPlaybackAccelerationSec, c.maxAccelerationSec);
        // The receiver rules pick the starting tier; in this table it is either 0 or 2.
        EXPECT_EQ(s.currentAdaptiveSettingsTier(), c.initialTier);
        EXPECT_FALSE(s.isUsingX264Encoder());
        ASSERT_TRUE(s.h264Encoder());
        EXPECT_TRUE(s.h264Encoder()->isHWAccelerated());
        // The receiver object is told the base margin.
        ASSERT_FALSE(session_->marginsGiven.empty());
        EXPECT_DOUBLE_EQ(session_->marginsGiven.back(), c.margin);
    }
}

// Expected values for the four adaptive tiers of one receiver, with the initial tier, the rates
// the encoder is handed for it and the margin then in force, in nanoseconds.
struct TierCase {
    const char* alias;
    bool cmaf;
    uint64_t max[4], min[4];
    double margins[4];
    uint32_t initialTier;
    DataRateSettings given;  // what the encoder is told for the initial tier
    int64_t marginInForceNanos;
};
// In the first two rows the max rates fall by an equal 483,333 per tier, down to 50,001. Margins
// rise by 5/3 s per tier, so tier 3 is the base plus 5 s: 4 + 5 = 9 and 1.5 + 5 = 6.5. For the
// relay row, 30 frames times 10,000 bytes gives 300,000 a second, and three quarters of that is
// tier 0's 225,000.
const TierCase kTierCases[] = {
    // Acceleration disabled: the margin does not step; tier 0 from the start.
    {"CAST",
     true,
     {1'500'000, 1'016'667, 533'334, 50'001},
     {0, 0, 0, 0},
     {-1.0, -1.0, -1.0, -1.0},
     0,
     {1'500'000, 0, 0},
     -1'000'000'000},
    // Down to a thirtieth of the maximum, margins a third of five seconds apart; tier 2 first.
    {"LGDLNATV",
     false,
     {1'500'000, 1'016'667, 533'334, 50'001},
     {1'000'000, 666'667, 333'334, 1},
     {4.0, 4.0 + 5.0 / 3, 4.0 + 10.0 / 3, 9.0},
     2,
     {533'334, 333'334, 333'334},
     7'333'333'333},
    // Over the relay no tier goes past what the link and its pump carry (at 30 frames a
    // second, a frame to a 10,000-byte message, three quarters of it video), and each
    // tier below sends less.
    {"OONTS",
     false,
     {225'000, 168'750, 112'500, 50'001},
     {0, 0, 0, 0},
     {1.5, 1.5 + 5.0 / 3, 1.5 + 10.0 / 3, 6.5},
     2,
     {112'500, 0, 0},
     4'833'333'333},
};

TEST_F(StreamSettingsTest, TiersStepDownFromTheReceiversRatesAndTheInitialTierReachesTheEncoder) {
    for (const auto& c : kTierCases) {
        SCOPED_TRACE(c.alias);
        session_ = std::make_shared<FakeMirroringSession>();
        session_->alias = c.alias;
        session_->cmaf = c.cmaf;
        StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
        // Every row starts from 1920x1080 with the hardware factory, so lastHardware is the
        // encoder the initial tier was pushed to.
        s.initializeH264EncoderForFrameSize({1920, 1080});
        const auto tiers = s.adaptiveSettingsTiers();
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(tiers[i].dataRate.maxBytesPerSecond, c.max[i]);
            EXPECT_EQ(tiers[i].dataRate.minBytesPerSecond, c.min[i]);
            EXPECT_NEAR(tiers[i].playbackAccelerationMargin, c.margins[i], 1e-9);
        }
        EXPECT_EQ(s.currentAdaptiveSettingsTier(), c.initialTier);
        ASSERT_FALSE(factoryLog_->lastHardware->ratesGiven.empty());
        // For the second row the encoder gets tier 2's max and min, with the third field equal to
        // the min.
        EXPECT_EQ(factoryLog_->lastHardware->ratesGiven.back(), c.given);
        // Tier 2's margin truncated to nanoseconds: (4 + 10/3) s gives 7,333,333,333 and (1.5 +
        // 10/3) s gives 4,833,333,333; the disabled row stays at -1 s.
        EXPECT_EQ(s.currentPlaybackAccelerationMargin(), c.marginInForceNanos);
    }
}

// Every kind whose stream crosses the relay, at the frame rates a session may run: each
// step down sends less, and the best tier is within what the pump sends when each frame
// takes whole messages of 10,000 bytes, at most 50 a second.
TEST_F(StreamSettingsTest, RelayTiersEachSendLessAndTheBestIsWithinWhatThePumpSends) {
    // For each relay alias and each of 30, 25 and 15 fps, the frame rate is changed after the
    // encoder exists and the tiers are rebuilt with updateAdaptiveSettingsTiers, so the cap is
    // checked against the new rate.
    for (const char* alias : {"OONTS", "OONTSLG", "OONCMAFLG", "ZUZ", "ZUZRoku", "ZUZSamsung", "FireTVOON"}) {
        for (uint32_t fps : {30u, 25u, 15u}) {
            SCOPED_TRACE(fmt::format("{} at {} fps", alias, fps));
            session_ = std::make_shared<FakeMirroringSession>();
            session_->alias = alias;
            session_->cmaf = std::string_view(alias) == "OONCMAFLG";
            StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
            s.initializeH264EncoderForFrameSize({1920, 1080});
            VideoSettings video = s.videoSettings();
            video.framesPerSecond = fps;
            s.setVideoSettings(video);
            s.updateAdaptiveSettingsTiers();
            const auto tiers = s.adaptiveSettingsTiers();
            // Integer division: at 30 fps 50 / 30 = 1 message per frame, a cap of 1 * 10,000 * 30
            // = 300,000 bytes a second; at 25 fps 2 * 10,000 * 25 = 500,000; at 15 fps 3 * 10,000
            // * 15 = 450,000.
            const uint64_t messagesPerFrame = std::max<uint64_t>(50 / fps, 1);
            EXPECT_LE(tiers[0].dataRate.maxBytesPerSecond, messagesPerFrame * 10'000 * fps);
            // Strictly decreasing from each tier to the next, not only overall.
            for (size_t i = 1; i < tiers.size(); ++i)
                EXPECT_LT(tiers[i].dataRate.maxBytesPerSecond, tiers[i - 1].dataRate.maxBytesPerSecond) << "tier " << i;
        }
    }
}

TEST_F(StreamSettingsTest, TierChangesFollowTheirRules) {
    session_->alias = "LGDLNATV";
    session_->cmaf = false;
    StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
    // The session starts one second into the fake clock, so the one-minute rule below is measured
    // from there.
    session_->clock.advance(std::chrono::seconds(1));
    s.setSessionStartTime(session_->clock.nowNanos());
    s.initializeH264EncoderForFrameSize({1920, 1080});
    auto& rates = factoryLog_->lastHardware->ratesGiven;
    const size_t given = rates.size();

    // The tiers run from 0 to 3, so 4 is out of range; neither call may push rates.
    s.updateStreamSettingsForTier(4, true);   // no such tier
    s.updateStreamSettingsForTier(2, false);  // already in force
    EXPECT_EQ(rates.size(), given);
    EXPECT_EQ(s.currentAdaptiveSettingsTier(), 2u);

    // The move resets the pending indication and stamps it with the host clock.
    s.setAdaptiveSettingsTierChangeIndication(1, 5);
    // The move below happens 3 s into the session, inside its first minute, so the margin moves
    // along with the rates.
    session_->clock.advance(std::chrono::seconds(3));
    s.updateStreamSettingsForTier(3, false);
    // Tier 3's rates reach the encoder, and its margin is the base 4 s plus three steps of 5/3 s,
    // 9 s.
    EXPECT_EQ(rates.back(), (DataRateSettings{50'001, 1, 1}));
    EXPECT_EQ(s.currentPlaybackAccelerationMargin(), 9'000'000'000);
    EXPECT_EQ(s.adaptiveSettingsTierChangeIndication(), 0);
    EXPECT_EQ(s.adaptiveSettingsTierChangeIndictionUpdateTime(), session_->clock.nowNanos());

    // After the first minute of the session a tier change no longer moves the margin.
    session_->clock.advance(std::chrono::seconds(58));
    // The clock now reads 62 s, 61 s after the session start: tier 0's 1,500,000 reaches the
    // encoder but the margin keeps tier 3's 9 s.
    s.updateStreamSettingsForTier(0, false);
    EXPECT_EQ(rates.back().maxBytesPerSecond, 1'500'000u);
    EXPECT_EQ(s.currentPlaybackAccelerationMargin(), 9'000'000'000);
}

TEST_F(StreamSettingsTest, SoftwareFallbackLowers4KTo1080AndTellsTheReceiver) {
    session_->alias = "LGTVNative";
    session_->cmaf = false;
    session_->hardwareRawFrame = {3840, 2160};
    StreamSettings& s = makeSettings(softwareOnlyFactory(factoryLog_));
    // The factory refuses the hardware request, so StreamSettings announces a new playback URL,
    // asks again with both flags false and builds the software encoder at 1080p instead of the 4K
    // frame.
    s.initializeH264EncoderForFrameSize({3840, 2160});

    EXPECT_EQ(session_->playbackURLsGiven, std::vector<std::string>{"mirror://OurScreen?noHWEncoder=true"});
    EXPECT_EQ(factoryLog_->requests, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
    const VideoSettings v = s.videoSettings();
    EXPECT_EQ(v.width, 1920u);
    EXPECT_EQ(v.height, 1080u);
    EXPECT_EQ(v.dataRateVT.maxBytesPerSecond, 1'500'000u);
    // After fallback the base margin is expected at 5.5 s, against 2.5 s in the hardware table row
    // for the same alias and road.
    EXPECT_DOUBLE_EQ(v.playbackAccelerationMargin, 1.5 + 1.0 + 3.0);
    EXPECT_TRUE(s.isUsingX264Encoder());
    auto encoder = s.h264Encoder();
    EXPECT_EQ(encoder->streamWidth(), 1920u);
    EXPECT_EQ(encoder->streamHeight(), 1080u);
    // Initial tier 2: its margin is the base margin plus two steps.
    EXPECT_EQ(s.currentAdaptiveSettingsTier(), 2u);
    // Two steps of 5/3 s on 5.5 s: (5.5 + 10/3) s, about 8,833,333,333 ns after the int64 cast.
    EXPECT_EQ(s.currentPlaybackAccelerationMargin(), int64_t((5.5 + 10.0 / 3) * 1e9));
}

TEST_F(StreamSettingsTest, SoftwareFallbackKeepsDisabledAccelerationDisabled) {
    session_->alias = "CAST";
    session_->cmaf = true;
    StreamSettings& s = makeSettings(softwareOnlyFactory(factoryLog_));
    LogWatch log;
    // A 1920x1200 frame still yields 1920x1080 settings, as the logged summary shows; the -1
    // margin marks acceleration as disabled, and the fallback leaves it so.
    s.initializeH264EncoderForFrameSize({1920, 1200});
    EXPECT_DOUBLE_EQ(s.videoSettings().playbackAccelerationMargin, -1.0);
    // In nanoseconds the disabled margin must stay negative rather than gain any fallback
    // increase.
    EXPECT_LT(s.currentPlaybackAccelerationMargin(), 0);
    EXPECT_TRUE(log.contains("Failed to create a HW H264 encoder, creating a SW encoder instead"));
    EXPECT_TRUE(log.contains("Acceleration is disabled, keep the margin of -1.00 sec"));
    EXPECT_TRUE(log.contains(
        "Video settings: width = 1920, height = 1080, FPS = 30, base accelerationMargin = -1.0 sec, "
        "maxBytesPerSecond = 1500000, minBytesPerSecond = 0, minBytesPerSecondWhenNotPlaying = 0, "
        "intraRefresh = NO, CRF = YES, vbvBufferSize = 300, bitrateFactor = 1"));
}

TEST_F(StreamSettingsTest, WindowMirroringRaisesMarginAndShortensLGKeyFrameInterval) {
    session_->alias = "LGTVNative";
    session_->cmaf = true;
    session_->windowNumber = 42;
    StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
    // With window 42 the key-frame interval drops from the whole-display 15 to 10, and the margin
    // rises from 2.5 s to 5.5 s, against the table's hardware CMAF row for this alias.
    s.initializeH264EncoderForFrameSize({1920, 1080});
    const VideoSettings v = s.videoSettings();
    EXPECT_EQ(v.maxKeyFrameInterval, 10u);
    EXPECT_DOUBLE_EQ(v.playbackAccelerationMargin, 5.5);
    // A whole display on this kind gives {1000, 0} in the limits test below; a captured window
    // gives {2000, 0}.
    EXPECT_EQ(s.cmafFragmentLimitsForCurrentDevice(), (CMAFFragmentLimits{2000, 0}));
}

TEST_F(StreamSettingsTest, FragmentLimitsPerReceiver) {
    struct Case {
        const char* alias;
        int64_t window;
        CMAFFragmentLimits limits;
        bool marginsTurnedOff;
    };
    // A window number of -1 means no window is captured, as in the settle cases.
    const Case cases[] = {
        {"LGTVNative", -1, {1000, 0}, false},     {"OONCMAFLG", 3, {2000, 0}, false},
        {"SamsungTVNative", -1, {2000, 0}, true}, {"ZUZSamsung", -1, {2000, 0}, true},
        {"CAST", -1, {200, 150}, false},          {"SamsungTV", -1, {200, 150}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        session_->alias = c.alias;
        session_->windowNumber = c.window;
        // The same session_ is reused, so the alias and window set just above are in the config
        // this call reads.
        StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
        VideoSettings v = s.videoSettings();
        v.playbackAccelerationMargin = 2.0;
        v.bufferDurationAccelerationMargin = 0.5;
        // Both margins are set to positive values; for the two kinds marked true they read back as
        // -1 after this and the limits query, while the rest keep them.
        s.setVideoSettings(v);
        EXPECT_EQ(s.cmafFragmentLimitsForCurrentDevice(), c.limits);
        EXPECT_EQ(s.videoSettings().playbackAccelerationMargin, c.marginsTurnedOff ? -1.0 : 2.0);
        EXPECT_EQ(s.videoSettings().bufferDurationAccelerationMargin, c.marginsTurnedOff ? -1.0 : 0.5);
    }
}

// A change made mid-session reaches the frame pump as one event carrying the new settings;
// a change that applies nothing sends none.
TEST_F(StreamSettingsTest, AMidSessionChangeIsAnnouncedOnceWithTheNewSettings) {
    session_->alias = "SamsungTVNative";
    session_->cmaf = false;
    StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
    s.initializeH264EncoderForFrameSize({1920, 1080});
    std::vector<VideoSettings> events;
    // The listener captures events by reference; it is cleared at the end so settings_, which
    // outlives the test body, never calls it afterwards.
    s.setChangeListener([&](const VideoSettings& v) { events.push_back(v); });

    // Preset 3 changes the size and the frame rate, so exactly one event, equal to the settings
    // now in force, must follow.
    s.setSamsungNativeQualityTier(3, false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], s.videoSettings());
    EXPECT_EQ(events[0].height, 720u);
    EXPECT_EQ(events[0].framesPerSecond, 25u);

    s.setSamsungNativeQualityTier(3, false);  // already in force
    s.setSamsungNativeQualityTier(5, true);   // out of range
    EXPECT_EQ(events.size(), 1u);

    // For this kind the acceleration margin is off, so the increase applies nothing and must send
    // no event.
    s.increaseAccelerationMarginBy(1.0);
    EXPECT_EQ(events.size(), 1u) << "the receiver app's acceleration is off: nothing changed";
    s.setChangeListener({});
}

TEST_F(StreamSettingsTest, SamsungPresetAppliesOnceAndOnlyToTheReceiverApp) {
    session_->alias = "SamsungTVNative";
    session_->cmaf = false;
    StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
    s.initializeH264EncoderForFrameSize({1920, 1080});
    // The receiver rules leave preset 2 in force once the encoder is built.
    ASSERT_EQ(s.currentAdaptiveSettingsTierSamsungTizen(), 2);

    // Preset 3 gives 720p at 25 fps with a 750,000 max; the tiers are rebuilt from that rate, and
    // tier 0 is put in force.
    s.setSamsungNativeQualityTier(3, false);
    VideoSettings v = s.videoSettings();
    EXPECT_EQ(v.width, 1280u);
    EXPECT_EQ(v.height, 720u);
    EXPECT_EQ(v.framesPerSecond, 25u);
    EXPECT_EQ(v.dataRateVT.maxBytesPerSecond, 750'000u);
    EXPECT_EQ(s.adaptiveSettingsTiers()[0].dataRate.maxBytesPerSecond, 750'000u);
    EXPECT_EQ(s.currentAdaptiveSettingsTier(), 0u);
    EXPECT_EQ(s.currentAdaptiveSettingsTierSamsungTizen(), 3);
    const size_t ratesGiven = factoryLog_->lastHardware->ratesGiven.size();

    // The same tier again without force changes nothing.
    VideoSettings changed = v;
    changed.width = 640;
    // The width is changed by hand to 640 so that any re-application of the preset would show; the
    // width stays and the encoder gets no new rates.
    s.setVideoSettings(changed);
    s.setSamsungNativeQualityTier(3, false);
    EXPECT_EQ(s.videoSettings().width, 640u);
    EXPECT_EQ(factoryLog_->lastHardware->ratesGiven.size(), ratesGiven);

    // Out-of-range presets are refused.
    LogWatch log;
    // Force does not get past the range check: nothing changes and an error is logged.
    s.setSamsungNativeQualityTier(5, true);
    EXPECT_EQ(s.videoSettings().width, 640u);
    EXPECT_EQ(s.currentAdaptiveSettingsTierSamsungTizen(), 3);
    EXPECT_TRUE(log.contains("ERROR: Unexpected Samsung native app quality tier 5"));

    // Any other receiver kind only logs.
    session_->alias = "SamsungTV";
    // This replaces settings_, so s must not be used after this line.
    StreamSettings& other = makeSettings(hardwareFactory(factoryLog_));
    other.initializeH264EncoderForFrameSize({1920, 1080});
    const VideoSettings before = other.videoSettings();
    other.setSamsungNativeQualityTier(1, true);
    EXPECT_EQ(other.videoSettings(), before);
    // -1 means no preset was ever applied for this kind.
    EXPECT_EQ(other.currentAdaptiveSettingsTierSamsungTizen(), -1);
    EXPECT_TRUE(log.contains(
        "ERROR: Setting the Samsung native app quality tier (to 1) for a wrong device type \"SamsungTV\""));
}

// A session that needs the settings on another thread when it is told something (as one that
// tells its own queue would): a lock held across any event to it deadlocks.
class CrossThreadSession : public FakeMirroringSession {
public:
    StreamSettings* settings = nullptr;
    mutable int events = 0;

    void playbackAccelerationMarginDidChange(double seconds) override {
        hear();
        FakeMirroringSession::playbackAccelerationMarginDidChange(seconds);
    }
    void playbackURLDidChange(const std::string& url) override {
        hear();
        FakeMirroringSession::playbackURLDidChange(url);
    }

private:
    // Reads videoSettings on a second thread and waits up to 10 s; if StreamSettings still holds
    // its lock while it calls the session, that read cannot finish. It aborts instead of returning
    // because a future from std::async blocks in its destructor until the task ends, which would
    // hang the run. events counts the calls so the test can show the check ran.
    void hear() const {
        // settings is null outside the call under test, so calls made then are ignored.
        if (!settings) return;
        ++events;
        auto answer = std::async(std::launch::async, [s = settings] { return s->videoSettings(); });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the settings stayed locked while telling the session";
            std::abort();
        }
    }
};

TEST(StreamSettingsLocking, NoLockIsHeldWhileTheSessionIsTold) {
    struct Case {
        const char* name;
        std::function<void(StreamSettings&)> call;
    };
    const Case cases[] = {
        {"frame size", [](StreamSettings& s) { s.initializeVideoSettingsForFrameSize({1920, 1080}); }},
        {"software encoder", [](StreamSettings& s) { s.initializeH264EncoderForFrameSize({1920, 1080}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<CrossThreadSession>();
        session->alias = "SamsungTVNative";  // its quality preset runs inside the receiver rules
        StreamSettings settings(session->config(), session, session->clock,
                                softwareOnlyFactory(std::make_shared<FactoryLog>()));
        session->settings = &settings;
        c.call(settings);
        // At least one session call must have happened, or no lock was checked.
        EXPECT_GT(session->events, 0);
        // Cleared before settings leaves scope, so a later call into the session does not reach
        // the destroyed object.
        session->settings = nullptr;
    }
}

TEST_F(StreamSettingsTest, SamsungCMAFOverridesEveryPreset) {
    session_->alias = "SamsungTVNative_Manual";
    session_->cmaf = true;
    StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
    s.initializeH264EncoderForFrameSize({1280, 720});
    // Presets 1 and 4 both leave the CMAF settings (1080p, 30 fps, interval 15, 1,000,000 max) in
    // place; only the recorded preset number follows the call.
    for (uint32_t q : {1u, 4u}) {
        s.setSamsungNativeQualityTier(q, false);
        const VideoSettings v = s.videoSettings();
        EXPECT_EQ(v.width, 1920u);
        EXPECT_EQ(v.height, 1080u);
        EXPECT_EQ(v.framesPerSecond, 30u);
        EXPECT_EQ(v.maxKeyFrameInterval, 15u);
        EXPECT_EQ(v.dataRateVT.maxBytesPerSecond, 1'000'000u);
        EXPECT_EQ(s.currentAdaptiveSettingsTierSamsungTizen(), int32_t(q));
    }
}

TEST_F(StreamSettingsTest, MarginChangesOnlyWhileAccelerationIsEnabled) {
    session_->alias = "ToshibaTV";
    session_->cmaf = false;
    StreamSettings& s = makeSettings(hardwareFactory(factoryLog_));
    s.initializeVideoSettingsForFrameSize({1920, 1080});
    // The base margin for this kind is 1.5 s, as in the alias table, here in nanoseconds.
    ASSERT_EQ(s.currentPlaybackAccelerationMargin(), 1'500'000'000);
    s.increaseAccelerationMarginBy(3.0);
    // Increases add up, negative ones included: 1.5 + 3 - 1 = 3.5 s.
    s.increaseAccelerationMarginBy(-1.0);
    EXPECT_DOUBLE_EQ(s.videoSettings().playbackAccelerationMargin, 3.5);
    EXPECT_EQ(s.currentPlaybackAccelerationMargin(), 3'500'000'000);

    // session_ is reused, so the alias is set before makeSettings reads the config; this kind has
    // acceleration disabled at -1 s, and adding 3 s must leave it so.
    session_->alias = "SonyTV";
    StreamSettings& sony = makeSettings(hardwareFactory(factoryLog_));
    sony.initializeVideoSettingsForFrameSize({1920, 1080});
    sony.increaseAccelerationMarginBy(3.0);
    EXPECT_DOUBLE_EQ(sony.videoSettings().playbackAccelerationMargin, -1.0);
    EXPECT_EQ(sony.currentPlaybackAccelerationMargin(), -1'000'000'000);
}

// Without a hardware encoder an LG receiver app is played over DLNA: the session answers the
// new playback URL by pushing the moved receiver's config, and the software settings follow
// that road, not the one the settings were built with.
class RoadMovingSession : public FakeMirroringSession {
public:
    StreamSettings* settings = nullptr;
    void playbackURLDidChange(const std::string& url) override {
        FakeMirroringSession::playbackURLDidChange(url);
        if (!settings) return;
        // Copies the current config, moves it to a non-CMAF road under another alias and pushes it
        // into the settings while they are still inside encoder setup.
        auto moved = config();
        moved.setReceiver("LGDLNATV", false);
        settings->setSessionConfig(moved);
    }
};

TEST(StreamSettingsRoad, TheSoftwareSettingsFollowTheRoadTheSessionPushed) {
    auto session = std::make_shared<RoadMovingSession>();
    session->alias = "LGTVNative";
    session->cmaf = true;
    StreamSettings settings(session->config(), session, session->clock,
                            softwareOnlyFactory(std::make_shared<FactoryLog>()));
    // Hooked only while the encoder is built, so the URL change made during fallback triggers the
    // move and no later call does.
    session->settings = &settings;
    settings.initializeH264EncoderForFrameSize({1920, 1080});
    session->settings = nullptr;
    ASSERT_EQ(session->playbackURLsGiven, std::vector<std::string>{"mirror://OurScreen?noHWEncoder=true"});
    const VideoSettings v = settings.videoSettings();
    // Interval 0 and a 1,000,000 min match the alias table's row for the alias the session moved
    // to, not the CMAF row, with interval 15 and min 0, that the settings started from.
    EXPECT_EQ(v.maxKeyFrameInterval, 0u) << "the CMAF road's key-frame interval stayed";
    EXPECT_EQ(v.dataRateVT.minBytesPerSecond, 1'000'000u);
    EXPECT_FALSE(settings.sessionConfig().isCMAF());
}

}  // namespace
}  // namespace orv
