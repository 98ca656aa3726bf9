/*
 * Tests H264EncoderVT in two setups. One is ScriptedSession, whose encode statuses, prepare result
 * and hardware flag are scripted through a Shared block the fixture keeps. The other is the real
 * software session from createEncoderWithVideoToolbox, whose output is decoded back. Output enters
 * through compressionOutput directly or through FakeMirroringSession::encode, and is checked at
 * the recording TS packager as Annex B access units, or at the CMAF muxer as length-prefixed
 * samples with shared parameter sets. Covered are byte layout, timestamps, filler for the minimum
 * rate, data-rate mapping, failure counting, key-frame forcing and re-entry from the muxer, then
 * H264SampleBuffer::fromAnnexB.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <cstring>
#include <deque>
#include <filesystem>

#include "fakes/PipelineTestSupport.h"
#include "app/pipeline/FFmpegCompressionSession.h"
#include "app/pipeline/H264EncoderVT.h"
#include "app/pipeline/H264NALUnits.h"

namespace orv {
namespace {

using fakes::FakeMirroringSession;
using fakes::LogWatch;
using fakes::nalTypes;
using fakes::RecordingMuxer;
using fakes::RecordingTSPackager;
using fakes::SyntheticNV12Frame;
using fakes::TestH264Decoder;

using Bytes = std::vector<uint8_t>;

// kStart is the session start time in nanoseconds, and kFrameInterval is one frame at 30 fps in
// nanoseconds.
constexpr uint64_t kStart = 2'000'000'000;
constexpr uint64_t kFrameInterval = 33'333'333;

// A session that answers with scripted statuses and records what the encoder sets.
class ScriptedSession : public H264CompressionSession {
public:
    // The encoder owns the session itself, so the Shared block lives outside it. That lets the
    // test script statuses before encoding and read what was set afterwards.
    struct Shared {
        Properties properties;
        std::vector<std::pair<uint64_t, uint64_t>> dataRates;  // average bits, limit bytes
        std::deque<int> statuses;                              // next encode results; 0 when empty
        std::vector<std::pair<uint64_t, bool>> submitted;      // pts, forced key frame
        bool prepareResult = true;
        // Optional, so a session can report that it cannot tell; one test resets it to cover that
        // case.
        std::optional<bool> hardware = true;
        bool completed = false;
    };
    explicit ScriptedSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void setProperties(const Properties& p) override { shared_->properties = p; }
    void setDataRate(uint64_t averageBitRate, uint64_t limit) override {
        shared_->dataRates.emplace_back(averageBitRate, limit);
    }
    std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override { return shared_->hardware; }
    bool prepareToEncodeFrames() override { return shared_->prepareResult; }
    uint32_t numberOfPendingFrames() const override { return 0; }
    // Each call records its pts and forced flag, then returns the next scripted status, or 0 once
    // the queue is empty. infoFlags is cleared every time, so no frame is ever reported dropped.
    int encodeFrame(const platform::PixelBuffer&, uint64_t pts, bool forceKeyFrame, const FrameContext&,
                    uint32_t* infoFlags) override {
        *infoFlags = 0;
        shared_->submitted.emplace_back(pts, forceKeyFrame);
        if (shared_->statuses.empty()) return 0;
        int status = shared_->statuses.front();
        shared_->statuses.pop_front();
        return status;
    }
    void completeFrames() override { shared_->completed = true; }

private:
    std::shared_ptr<Shared> shared_;
};

VideoSettings streamSettings(uint32_t width, uint32_t height, DataRateSettings rates = {}) {
    VideoSettings s;
    s.width = width;
    s.height = height;
    s.framesPerSecond = 30;
    s.dataRateVT = rates;
    return s;
}

// Length-prefixed units as a session's sample carries them.
Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) {
        const uint32_t n = uint32_t(u.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

class H264EncoderVTTest : public ::testing::Test {
protected:
    void SetUp() override {
        // By default a session takes the transport-stream road with a recording packager. Tests
        // set cmaf and a muxer to switch roads.
        session_->startTime = kStart;
        session_->cmaf = false;
        session_->tsPackager = std::make_shared<RecordingTSPackager>();
    }

    std::shared_ptr<H264EncoderVT> scriptedEncoder(const VideoSettings& settings) {
        // The factory closure copies the current scripted_ pointer, so replacing scripted_ later
        // only affects encoders created after that.
        auto shared = scripted_;
        auto encoder = H264EncoderVT::initWithVideoSettings(
            settings, true, session_->context(),
            [shared](uint32_t, uint32_t, bool, H264CompressionSession::OutputCallback) {
                return std::make_unique<ScriptedSession>(shared);
            });
        // The muxer is attached only on the CMAF road; the TS packager is passed either way.
        if (encoder) encoder->setOutputs(session_->cmaf ? session_->muxer : nullptr, session_->tsPackager);
        return encoder;
    }

    std::shared_ptr<FakeMirroringSession> session_ = std::make_shared<FakeMirroringSession>();
    std::shared_ptr<ScriptedSession::Shared> scripted_ = std::make_shared<ScriptedSession::Shared>();
};

// Each access unit opens with a 3-byte start code and the delimiter, and every later unit gets a
// 4-byte start code. The key frame writes its parameter sets before SEI and slice. The delta frame
// writes none even though it copies key's sets.
TEST_F(H264EncoderVTTest, TransportStreamAccessUnitsAreWrittenByteExact) {
    auto encoder = scriptedEncoder(streamSettings(1280, 720));
    ASSERT_TRUE(encoder);
    const Bytes sps{0x67, 0x64, 0x00, 0x1F}, pps{0x68, 0xEE, 0x3C, 0x80};
    const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x21}, sei{0x06, 0x05, 0x01};

    H264SampleBuffer key;
    key.data = lengthPrefixed({sei, idr});
    key.parameterSets = std::make_shared<H264ParameterSets>(H264ParameterSets{sps, pps});
    // Input pts on the TS road runs 400 ms ahead, so the sample times here include that shift.
    key.ptsNSec = 400'000'000 + 1'000;
    key.dependsOnOthers = false;
    // The last argument carries the capture time and whether a new segment starts.
    encoder->compressionOutput(0, 0, &key, {kStart + 1'000, true});

    H264SampleBuffer delta = key;
    delta.data = lengthPrefixed({Bytes{0x41, 0x9A, 0x02}});
    delta.ptsNSec = 400'000'000 + kFrameInterval;
    delta.dependsOnOthers = true;
    encoder->compressionOutput(0, 0, &delta, {kStart + kFrameInterval, false});

    const auto& units = session_->tsPackager->units;
    ASSERT_EQ(units.size(), 2u);
    const Bytes expectedKey{0x00, 0x00, 0x01, 0x09, 0xF0,                           // delimiter
                            0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x1F,         // SPS
                            0x00, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0x80,         // PPS
                            0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x01,               // SEI
                            0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x21};  // IDR slice
    const Bytes expectedDelta{0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x02};
    EXPECT_EQ(units[0].bytes, expectedKey);
    EXPECT_EQ(units[1].bytes, expectedDelta);
    // The 400 ms shift of the input is taken off again; capture time and segment flag ride along.
    EXPECT_EQ(units[0].ptsNSec, 1'000u);
    EXPECT_EQ(units[0].captureTimeNSec, kStart + 1'000);
    EXPECT_TRUE(units[0].isNewSegment);
    EXPECT_EQ(units[1].ptsNSec, kFrameInterval);
    EXPECT_FALSE(units[1].isNewSegment);
    // There is one packetize call per access unit.
    EXPECT_EQ(session_->tsPackager->packetizeCalls, 2);
}

TEST_F(H264EncoderVTTest, MalformedOrFailedOutputsWriteNothing) {
    auto encoder = scriptedEncoder(streamSettings(1280, 720));
    H264SampleBuffer overrun;
    // The length field is larger than the bytes that follow. No unit is copied, but the delimiter
    // is still written, which gives one output of only five bytes.
    overrun.data = Bytes{0x00, 0x00, 0x00, 0x09, 0x41, 0x01};  // claims 9 bytes, has 2
    overrun.ptsNSec = 400'000'000;
    encoder->compressionOutput(0, 0, &overrun, {kStart, false});
    ASSERT_EQ(session_->tsPackager->units.size(), 1u);
    EXPECT_EQ(session_->tsPackager->units[0].bytes, (Bytes{0x00, 0x00, 0x01, 0x09, 0xF0}));

    LogWatch log;
    // A non-zero status with no sample, and a sample flagged as dropped, each only log and add no
    // unit.
    encoder->compressionOutput(-12902, 0, nullptr, {kStart, false});
    encoder->compressionOutput(0, H264CompressionSession::kInfoFrameDropped, &overrun, {kStart, false});
    EXPECT_EQ(session_->tsPackager->units.size(), 1u);
    EXPECT_TRUE(log.contains("ERROR: H264 encoding failed"));
    EXPECT_TRUE(log.contains("H264 encoder dropped a frame"));
}

// Rates are max, then the minimum while playing, then the minimum otherwise. At 30 fps the playing
// share is 300,000 / 30 = 10,000 per frame and the other is 2,000. In each step, filler is the
// share minus the frame size when the frame is smaller, else 0. The period began at pts 1,000, so
// 1,000,001,000 is exactly 1 s on and opens a new one. Its delivered bytes count frames and
// filler: 1,000 + 1,000 + 500 + 9,500.
TEST_F(H264EncoderVTTest, FillerHoldsTheMinimumRatePerOneSecondPeriod) {
    struct Step {
        uint64_t size;
        uint64_t pts;
        int transportState;
        uint64_t expectedFiller;
    };
    // min 300,000 B/s while playing (10,000 per frame at 30 fps), 60,000 while not.
    const Step steps[] = {
        {20'000, 1'000, 1, 0},             // share 10,000 is below the frame
        {4'000, 34'000'000, 1, 6'000},     // topped up to the share
        {10'000, 67'000'000, 2, 0},        // not playing: 60,000 target already met
        {1'000, 1'000'001'000, 2, 1'000},  // exactly 1 s on: a new period, share 2,000
        {500, 1'100'000'000, 1, 9'500},
    };
    auto encoder = scriptedEncoder(streamSettings(1280, 720, {1'000'000, 300'000, 60'000}));
    for (const auto& s : steps) {
        SCOPED_TRACE(s.pts);
        session_->state = s.transportState;
        EXPECT_EQ(encoder->fillerBytesForFrameOfSize(s.size, s.pts), s.expectedFiller);
    }
    EXPECT_EQ(encoder->currentPeriod().startTime, 1'000'001'000u);
    EXPECT_EQ(encoder->currentPeriod().deliveredBytes, 1'000u + 1'000u + 500u + 9'500u);
}

// 4,000 coded bytes against a 10,000 share leave 6,000 filler bytes. The unit is 5 delimiter
// bytes, then 4,000 for the slice with its length replaced by a 4-byte start code, then 00 00 01
// 0C, 6,000 bytes of 0xFF and the 0x80 stop bit.
TEST_F(H264EncoderVTTest, FillerUnitEndsTheAccessUnitOnlyWithAFramePump) {
    auto encoder = scriptedEncoder(streamSettings(1280, 720, {1'000'000, 300'000, 300'000}));
    H264SampleBuffer sample;
    sample.data = lengthPrefixed({Bytes(3'996, 0x41)});  // 4,000 coded bytes
    sample.ptsNSec = 400'000'000 + 1'000;
    encoder->compressionOutput(0, 0, &sample, {kStart, false});
    ASSERT_EQ(session_->tsPackager->units.size(), 1u);
    const Bytes& unit = session_->tsPackager->units[0].bytes;
    ASSERT_EQ(unit.size(), 5u + 4'000u + 4u + 6'000u + 1u);
    const size_t filler = 5 + 4'000;
    EXPECT_EQ(Bytes(unit.begin() + filler, unit.begin() + filler + 4), (Bytes{0x00, 0x00, 0x01, 0x0C}));
    EXPECT_TRUE(std::all_of(unit.begin() + filler + 4, unit.end() - 1, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(unit.back(), 0x80) << "the unit ends with its stop bit";
}

// Each pair is what setDataRate receives: average in bits and limit in bytes. The limit is the
// max, and a zero max acts like 1,500,000. The average is the midpoint of min and max times 8, for
// example (2,000,000 + 1,000,000) / 2 × 8 = 12,000,000. When min is not below max, the midpoint is
// taken from 0 instead: 1,000,000 / 2 × 8 = 4,000,000.
TEST_F(H264EncoderVTTest, DataRateReachesTheSession) {
    struct Case {
        DataRateSettings rates;
        uint64_t averageBits;
        uint64_t limit;
    };
    const Case cases[] = {
        {{0, 0, 0}, 6'000'000, 1'500'000},
        {{2'000'000, 1'000'000, 0}, 12'000'000, 2'000'000},
        {{1'500'000, 0, 0}, 6'000'000, 1'500'000},
        {{1'000'000, 1'000'000, 0}, 4'000'000, 1'000'000},  // min not below max: half of max
    };
    auto encoder = scriptedEncoder(streamSettings(1280, 720, {1'500'000, 0, 0}));
    ASSERT_EQ(scripted_->dataRates.size(), 1u) << "creation applies the settings' rates";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rates.maxBytesPerSecond);
        encoder->setDataRateSettings(c.rates);
        EXPECT_EQ(scripted_->dataRates.back(), std::make_pair(c.averageBits, c.limit));
        EXPECT_EQ(encoder->currentDataRateSettings(), c.rates);
    }
}

// The scripted session records what the encoder sets: real-time, no frame reordering, and the
// settings' frame rate and key-frame interval.
TEST_F(H264EncoderVTTest, SessionIsCreatedWithTheStreamProperties) {
    VideoSettings settings = streamSettings(1920, 1080);
    settings.maxKeyFrameInterval = 15;
    settings.framesPerSecond = 25;
    auto encoder = scriptedEncoder(settings);
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(scripted_->properties.realTime);
    EXPECT_FALSE(scripted_->properties.allowFrameReordering);
    EXPECT_EQ(scripted_->properties.expectedFrameRate, 25u);
    EXPECT_EQ(scripted_->properties.maxKeyFrameInterval, 15u);
    EXPECT_TRUE(encoder->isHWAccelerated());
    EXPECT_FALSE(encoder->isX264Encoder());
    EXPECT_EQ(encoder->streamWidth(), 1920u);
    EXPECT_EQ(encoder->maxKeyFrameInterval(), 15u);

    // A session that cannot tell counts as software.
    scripted_ = std::make_shared<ScriptedSession::Shared>();
    scripted_->hardware.reset();
    EXPECT_FALSE(scriptedEncoder(settings)->isHWAccelerated());
}

// Statuses are used in order. The first eleven encodes use ten -1s and then a 0, which resets the
// counter. Ten more failures keep the session, and the eleventh in a row ends it and calls
// completeFrames. Encoding without a session still counts as a failure, which is why the count
// reaches 12.
TEST_F(H264EncoderVTTest, ElevenFailuresInARowStopTheSession) {
    auto encoder = scriptedEncoder(streamSettings(320, 180));
    SyntheticNV12Frame frame(320, 180);
    const auto view = frame.view();
    // Ten failures, a success, then eleven failures.
    for (int i = 0; i < 10; ++i) scripted_->statuses.push_back(-1);
    scripted_->statuses.push_back(0);
    for (int i = 0; i < 11; ++i) scripted_->statuses.push_back(-1);

    for (int i = 0; i < 11; ++i)
        session_->encode(*encoder, view, kStart + i * kFrameInterval, false);
    EXPECT_TRUE(encoder->hasSession());
    EXPECT_EQ(encoder->nFailedFramesInRow(), 0u);
    for (int i = 0; i < 10; ++i) session_->encode(*encoder, view, kStart, false);
    EXPECT_TRUE(encoder->hasSession());
    session_->encode(*encoder, view, kStart, false);
    EXPECT_FALSE(encoder->hasSession());
    EXPECT_TRUE(scripted_->completed);
    // Later frames fail without a session and do not crash.
    session_->encode(*encoder, view, kStart, false);
    EXPECT_EQ(encoder->nFailedFramesInRow(), 12u);
}

TEST_F(H264EncoderVTTest, InputTimesAndForcedKeyFrames) {
    // The accumulated time is taken off together with kStart: capture - kStart - 50 ms = 1,000 ns.
    // The TS road then shifts this by 400 ms to 400,001,000.
    session_->accumulatedTime = 50'000'000;
    session_->muxer = std::make_shared<RecordingMuxer>();
    auto encoder = scriptedEncoder(streamSettings(320, 180));
    SyntheticNV12Frame frame(320, 180);
    const uint64_t capture = kStart + 50'000'000 + 1'000;

    // A muxer that is not this encoder's packager asks nothing of it.
    session_->muxer->forceKeyFrame = true;
    session_->encode(*encoder, frame.view(), capture, false);
    session_->encode(*encoder, frame.view(), capture, true);  // new HLS segment
    // On the TS road only the new-segment flag forces a key frame. On the CMAF road the muxer's
    // request forces one and is then cleared, so the next frame is not forced.
    EXPECT_TRUE(session_->muxer->forceKeyFrame);
    session_->cmaf = true;
    session_->encode(*encoder, frame.view(), capture, false);  // muxer's request
    session_->encode(*encoder, frame.view(), capture, false);
    // Transport-stream input times run 400 ms ahead; CMAF ones do not.
    EXPECT_EQ(scripted_->submitted,
              (std::vector<std::pair<uint64_t, bool>>{
                  {400'001'000, false}, {400'001'000, true}, {1'000, true}, {1'000, false}}));
    EXPECT_FALSE(session_->muxer->forceKeyFrame);

    // After stopOperation, encoding submits nothing more.
    encoder->stopOperation();
    session_->encode(*encoder, frame.view(), capture, false);
    EXPECT_EQ(scripted_->submitted.size(), 4u);
}

// A session whose prepare fails, or a factory that returns none, yields no encoder. The latter
// also logs the error and the list of supported encoders.
TEST_F(H264EncoderVTTest, UnavailableSessionMeansNoEncoder) {
    scripted_->prepareResult = false;
    EXPECT_FALSE(scriptedEncoder(streamSettings(1920, 1080)));
    LogWatch log;
    auto none = H264EncoderVT::initWithVideoSettings(
        streamSettings(1920, 1080), true, session_->context(),
        [](uint32_t, uint32_t, bool, H264CompressionSession::OutputCallback) { return nullptr; });
    EXPECT_FALSE(none);
    EXPECT_TRUE(log.contains("H264EncoderVT ERROR: Unable to create a compression session"));
    EXPECT_TRUE(log.contains("Supported VT encoders: "));
    if (!std::filesystem::exists("/dev/dri")) {
        // No GPU here: the factory has no hardware encoder to offer.
        EXPECT_FALSE(
            H264Encoder::createEncoderWithVideoToolbox(true, true, streamSettings(1920, 1080), session_->context()));
        EXPECT_FALSE(H264EncoderVT::isHWAcceleratedEncoderAvailable());
    }
}

// The FFmpeg session in software mode: a real encoder behind the same road as the hardware one.
class H264EncoderVTSoftwareSessionTest : public H264EncoderVTTest {
protected:
    // With false as the second argument the encoder is built on the software session, and the
    // helper checks that it reports no hardware.
    std::shared_ptr<H264Encoder> softwareSessionEncoder(const VideoSettings& settings) {
        auto encoder = H264Encoder::createEncoderWithVideoToolbox(true, false, settings, session_->context());
        EXPECT_TRUE(encoder);
        if (encoder) {
            EXPECT_FALSE(encoder->isHWAccelerated());
        }
        return encoder;
    }
};

// 45 frames at 30 fps span 1.5 s, with key frames forced at 0 and 30. After the delimiter, key
// units carry SPS (type 7) then PPS (type 8), and others start with a slice (type 1). Frames 0–29
// form the first second, whose bytes must reach the 200,000 floor.
TEST_F(H264EncoderVTSoftwareSessionTest, TransportStreamDecodesWithKeyFramesAndFiller) {
    // Playing at a floor well above what the content needs: filler makes up the difference.
    auto encoder = softwareSessionEncoder(streamSettings(320, 180, {400'000, 200'000, 0}));
    ASSERT_TRUE(encoder);
    SyntheticNV12Frame frame(320, 180);
    const uint32_t kFrames = 45;
    for (uint32_t i = 0; i < kFrames; ++i) {
        frame.draw(i);
        session_->encode(*encoder, frame.view(), kStart + i * kFrameInterval, i == 0 || i == 30);
    }
    const auto& units = session_->tsPackager->units;
    ASSERT_EQ(units.size(), kFrames);
    TestH264Decoder decoder;
    uint64_t firstSecondBytes = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        const bool key = i == 0 || i == 30;
        EXPECT_EQ(units[i].ptsNSec, i * kFrameInterval);
        EXPECT_EQ(units[i].isNewSegment, key);
        const Bytes& au = units[i].bytes;
        ASSERT_GE(au.size(), 10u);
        EXPECT_EQ(Bytes(au.begin(), au.begin() + 5), (Bytes{0x00, 0x00, 0x01, 0x09, 0xF0}));
        const auto types = nalTypes(au);
        EXPECT_EQ(types[1], key ? 7 : 1);
        if (key) {
            EXPECT_EQ(types[2], 8);
        }
        if (i < 30) firstSecondBytes += au.size();
        EXPECT_TRUE(decoder.decode(au, int64_t(i)));
    }
    decoder.flush();
    ASSERT_EQ(decoder.frames.size(), kFrames);
    EXPECT_TRUE(decoder.frames[0].keyFrame);
    EXPECT_TRUE(decoder.frames[30].keyFrame);
    // Full-range BT.601, as capture converts.
    EXPECT_EQ(decoder.frames[0].colorRange, AVCOL_RANGE_JPEG);
    EXPECT_EQ(decoder.frames[0].colorSpace, AVCOL_SPC_SMPTE170M);
    // The first second carries at least the floor (filler headers included).
    EXPECT_GE(firstSecondBytes, 200'000u);
}

// The session encoder is handed BGRA window screenshots (NV12 is asked for only with the
// software encoder); like the platform's session it converts and letterboxes them itself.
TEST_F(H264EncoderVTSoftwareSessionTest, TakesBGRAFramesOfAnySize) {
    // A 120x180 white frame fitted into 320x180 keeps its height and is centred at x = (320 - 120)
    // / 2 = 100. Columns 100–219 are white and the rest black, so x = 40 and x = 280 fall in the
    // bars and x = 160 falls in the picture.
    auto encoder = softwareSessionEncoder(streamSettings(320, 180));
    ASSERT_TRUE(encoder);
    auto white = platform::PixelBuffer::create(platform::PixelFormat::kBGRA, 120, 180);
    for (int row = 0; row < white->height(); ++row)
        std::memset(white->baseAddressOfPlane(0) + size_t(row) * white->bytesPerRowOfPlane(0), 0xFF,
                    size_t(white->width()) * 4);
    session_->encode(*encoder, white, kStart, true);
    session_->encode(*encoder, white, kStart + kFrameInterval, false);
    const auto& units = session_->tsPackager->units;
    ASSERT_EQ(units.size(), 2u);
    TestH264Decoder decoder;
    for (const auto& unit : units) EXPECT_TRUE(decoder.decode(unit.bytes));
    decoder.flush();
    ASSERT_FALSE(decoder.frames.empty());
    const auto& d = decoder.frames[0];
    EXPECT_EQ(d.width, 320);
    EXPECT_LE(d.lumaAt(40, 90), 8);     // black bar
    EXPECT_GE(d.lumaAt(160, 90), 247);  // full-range white
    EXPECT_LE(d.lumaAt(280, 90), 8);    // black bar
}

// On the CMAF road, samples go to the muxer and the TS packager stays empty. The muxer's flag
// forces key frames at 0 and 6. Each sample keeps SPS and PPS apart from its length-prefixed data,
// so the test rebuilds Annex B before decoding.
TEST_F(H264EncoderVTSoftwareSessionTest, CMAFRoadHandsSamplesWithParameterSetsToTheMuxer) {
    session_->cmaf = true;
    session_->muxer = std::make_shared<RecordingMuxer>();
    session_->muxer->forceKeyFrame = true;
    auto encoder = softwareSessionEncoder(streamSettings(320, 180, {1'500'000, 0, 0}));
    ASSERT_TRUE(encoder);
    SyntheticNV12Frame frame(320, 180);
    for (uint32_t i = 0; i < 10; ++i) {
        if (i == 6) session_->muxer->forceKeyFrame = true;
        frame.draw(i);
        session_->encode(*encoder, frame.view(), kStart + i * kFrameInterval, false);
    }
    const auto& samples = session_->muxer->samples;
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_TRUE(session_->tsPackager->units.empty());
    TestH264Decoder decoder;
    for (uint32_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = samples[i];
        EXPECT_EQ(s.isKeyFrame(), i == 0 || i == 6);
        EXPECT_EQ(s.ptsNSec, i * kFrameInterval);
        ASSERT_TRUE(s.parameterSets);
        ASSERT_FALSE(s.parameterSets->sps.empty());
        ASSERT_FALSE(s.parameterSets->pps.empty());
        // The low five bits of a NAL unit's first byte are its type: 7 for SPS and 8 for PPS.
        EXPECT_EQ(s.parameterSets->sps[0] & 0x1F, 7);
        EXPECT_EQ(s.parameterSets->pps[0] & 0x1F, 8);
        // The encoder's sets did not change: every sample shares the first one's.
        EXPECT_EQ(s.parameterSets, samples[0].parameterSets);
        // Decode as Annex B: parameter sets, then each length-prefixed unit.
        Bytes annexB;
        H264NALUnits::appendAnnexB(s.parameterSets->sps, annexB);
        H264NALUnits::appendAnnexB(s.parameterSets->pps, annexB);
        // 4 is the size of each length field.
        ASSERT_TRUE(H264NALUnits::appendAnnexBFromLengthPrefixed(s.data, 4, annexB));
        EXPECT_TRUE(decoder.decode(annexB));
    }
    decoder.flush();
    EXPECT_EQ(decoder.frames.size(), 10u);
}

// The encoder's output reaches the packagers with no lock of the encoder or its session held:
// a packager that turns right round and changes the encoder's data rate must not deadlock.
TEST_F(H264EncoderVTSoftwareSessionTest, OutputIsHandedOnWithoutTheSessionLocked) {
    // Calls back into the encoder from inside pushVideoFrame, changing its data rate while output
    // is being handed on.
    class ReenteringMuxer : public RecordingMuxer {
    public:
        using RecordingMuxer::pushVideoFrame;
        std::function<void()> onSample;
        void pushVideoFrame(const H264SampleBuffer& sample) override {
            RecordingMuxer::pushVideoFrame(sample);
            if (onSample) onSample();
        }
    };
    session_->cmaf = true;
    auto muxer = std::make_shared<ReenteringMuxer>();
    session_->muxer = muxer;
    auto encoder = softwareSessionEncoder(streamSettings(320, 180, {1'500'000, 0, 0}));
    ASSERT_TRUE(encoder);
    // A weak pointer keeps the muxer's callback from owning the encoder.
    muxer->onSample = [weak = std::weak_ptr<H264Encoder>(encoder)] {
        if (auto e = weak.lock()) e->setDataRateSettings({1'000'000, 0, 0});
    };
    auto done = std::make_shared<std::promise<size_t>>();
    auto result = done->get_future();
    // Encoding runs on a detached thread, so a deadlock shows up as a timeout rather than a hung
    // test. abort ends the process because the stuck thread cannot be joined.
    std::thread([session = session_, encoder, muxer, done] {
        SyntheticNV12Frame frame(320, 180);
        for (uint32_t i = 0; i < 3; ++i) {
            frame.draw(i);
            session->encode(*encoder, frame.view(), kStart + i * kFrameInterval, false);
        }
        done->set_value(muxer->samples.size());
    }).detach();
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "encoding deadlocked in its own output";
        std::abort();
    }
    EXPECT_EQ(result.get(), 3u);
}

// fromAnnexB accepts 3- and 4-byte start codes and drops the delimiter. It moves SPS and PPS into
// parameterSets and length-prefixes the rest. The zero bytes before the next start code are not
// part of the slice, so its length is 3.
TEST(H264SampleBufferTest, AnnexBUnitsBecomeLengthPrefixedWithParameterSetsApart) {
    std::shared_ptr<const H264ParameterSets> sets;
    const Bytes au{0, 0, 0, 1,    0x09, 0xF0,              // delimiter: left out
                   0, 0, 0, 1,    0x67, 0x42, 0x00, 0x1E,  // SPS
                   0, 0, 1, 0x68, 0xCE,                    // PPS behind a 3-byte start code
                   0, 0, 1, 0x65, 0x11, 0x22, 0,    0,     // slice, trailing zero bytes
                   0, 0, 0, 1,    0x06, 0x05};
    // sets is the cache passed from call to call, and later samples are checked against it.
    auto sample = H264SampleBuffer::fromAnnexB(au, true, 77, sets);
    ASSERT_TRUE(sample);
    ASSERT_TRUE(sample->parameterSets);
    EXPECT_EQ(sample->parameterSets->sps, (Bytes{0x67, 0x42, 0x00, 0x1E}));
    EXPECT_EQ(sample->parameterSets->pps, (Bytes{0x68, 0xCE}));
    EXPECT_EQ(sample->data, (Bytes{0, 0, 0, 3, 0x65, 0x11, 0x22, 0, 0, 0, 2, 0x06, 0x05}));
    EXPECT_TRUE(sample->isKeyFrame());
    EXPECT_EQ(sample->ptsNSec, 77u);

    // A later unit without parameter sets, or with the same ones, shares those seen before.
    auto next = H264SampleBuffer::fromAnnexB(Bytes{0, 0, 1, 0x41, 0x9A}, false, 78, sets);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->parameterSets, sample->parameterSets);
    EXPECT_FALSE(next->isKeyFrame());
    auto again = H264SampleBuffer::fromAnnexB(au, true, 79, sets);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->parameterSets, sample->parameterSets);

    // New sets replace the old for later samples; the earlier sample keeps its own.
    const Bytes changed{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0, 0, 1, 0x65, 0x33};
    // changed carries only a new SPS, so the PPS is kept from the cached sets.
    auto reconfigured = H264SampleBuffer::fromAnnexB(changed, true, 80, sets);
    ASSERT_TRUE(reconfigured);
    EXPECT_EQ(reconfigured->parameterSets->sps, (Bytes{0x67, 0x64, 0x00, 0x28}));
    EXPECT_EQ(reconfigured->parameterSets->pps, (Bytes{0x68, 0xCE}));
    EXPECT_EQ(sample->parameterSets->sps, (Bytes{0x67, 0x42, 0x00, 0x1E}));
    // A unit holding only a delimiter yields no sample.
    EXPECT_FALSE(H264SampleBuffer::fromAnnexB(Bytes{0, 0, 1, 0x09, 0xF0}, false, 0, sets));
}

}  // namespace
}  // namespace orv
