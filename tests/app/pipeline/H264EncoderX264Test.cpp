/*
 * Drives the x264-backed H.264 encoder through a fake mirroring session and checks what reaches
 * each output: the recording muxer for cast-style receivers, or the recording transport-stream
 * packager when the session is not CMAF. Each test builds VideoSettings with castSettings
 * (constant quality) or abrSettings (a fixed rate from a VBV size and a factor). It then opens the
 * encoder on the session's context and feeds synthetic NV12 frames through session_->encode.
 * Finally it inspects the recorded frames, the encoder's x264 parameters, or the pictures
 * TestH264Decoder gets back. The fixture fixes the session's start and accumulated time, so every
 * expected pts can be worked out from captureTime.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "fakes/PipelineTestSupport.h"
#include "app/pipeline/H264EncoderX264.h"

namespace orv {
namespace {

using fakes::FakeMirroringSession;
using fakes::nalTypes;
using fakes::RecordingMuxer;
using fakes::RecordingTSPackager;
using fakes::SyntheticNV12Frame;
using fakes::TestH264Decoder;

// Session start time in nanoseconds; captureTime builds every test timestamp on top of it.
constexpr uint64_t kStart = 5'000'000'000;
// One frame at 30 fps in nanoseconds, truncated from 33,333,333.3.
constexpr uint64_t kFrameInterval = 33'333'333;

// The rate-control test shows these settings open in CRF mode, with no filler and no intra
// refresh.
VideoSettings castSettings(uint32_t width, uint32_t height) {
    VideoSettings s;
    s.width = width;
    s.height = height;
    s.framesPerSecond = 30;
    s.dataRateX264 = X264RateSettings{false, true, 300, 1};
    return s;
}

// The rate-control test shows these open in ABR at vbv x 30 fps x factor kbit/s, with filler and
// intra refresh, e.g. vbv 300, factor 1 gives 9000.
VideoSettings abrSettings(uint32_t width, uint32_t height, uint32_t vbv, uint32_t factor) {
    VideoSettings s;
    s.width = width;
    s.height = height;
    s.framesPerSecond = 30;
    s.dataRateX264 = X264RateSettings{true, false, vbv, factor};
    return s;
}

class H264EncoderX264Test : public ::testing::Test {
protected:
    // The expected pts values are the capture time less startTime and accumulatedTime, so both
    // must be set before any encoder is built.
    void SetUp() override {
        session_->startTime = kStart;
        session_->accumulatedTime = 100'000'000;
    }
    // Example for i = 3: 5,000,000,000 + 100,000,000 + 99,999,999 + 7 = 5,200,000,006 ns, whose
    // expected pts is 100,000,006; the odd 7 ns must come through unchanged, so any rounding would
    // fail the pts checks.
    uint64_t captureTime(uint32_t i) const { return kStart + 100'000'000 + i * kFrameInterval + 7; }

    std::shared_ptr<FakeMirroringSession> session_ = std::make_shared<FakeMirroringSession>();
};

// The muxer's forceKeyFrame flag is set before frame 0 and again before frame 20; the encoder is
// expected to take the request and clear the flag each time.
TEST_F(H264EncoderX264Test, CastClipReachesTheMuxerAndDecodesWithForcedKeyFramesAndFullRange) {
    session_->alias = "CAST";
    session_->muxer = std::make_shared<RecordingMuxer>();
    session_->muxer->forceKeyFrame = true;  // the muxer asks for one when its header is written
    H264EncoderX264 encoder(castSettings(640, 360), session_->context());
    ASSERT_TRUE(encoder.isEncoderOpen());
    EXPECT_TRUE(encoder.isX264Encoder());

    SyntheticNV12Frame frame(640, 360);
    for (uint32_t i = 0; i < 30; ++i) {
        // Re-arms the request so that frame 20 must also come out as a key frame.
        if (i == 20) session_->muxer->forceKeyFrame = true;
        frame.draw(i);
        session_->encode(encoder, frame.view(), captureTime(i), false);
        if (i == 0 || i == 20) {
            // A cleared flag shows the encoder consumed the request on this very frame rather than
            // a later one.
            EXPECT_FALSE(session_->muxer->forceKeyFrame) << "request taken at frame " << i;
        }
    }

    const auto& frames = session_->muxer->frames;
    ASSERT_EQ(frames.size(), 30u);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // Only the two requested frames are key frames; no other frame within these 30 is.
        EXPECT_EQ(frames[i].isKeyframe, i == 0 || i == 20);
        EXPECT_EQ(frames[i].captureTimeNSec, captureTime(i));
        EXPECT_EQ(frames[i].ptsNSec, i * kFrameInterval + 7);
        // The parameter sets, each behind its start code, SPS first.
        const auto& extradata = frames[i].extradata;
        // Room for at least the two 4-byte start codes.
        ASSERT_GE(extradata.size(), 8u);
        // NAL type 7 is the SPS and 8 the PPS.
        EXPECT_EQ(nalTypes(extradata), (std::vector<int>{7, 8}));
        EXPECT_EQ(std::vector<uint8_t>(extradata.begin(), extradata.begin() + 4),
                  (std::vector<uint8_t>{0, 0, 0, 1}));
        // Delimiter first; headers repeated before every key frame.
        const auto types = nalTypes(frames[i].bytes);
        ASSERT_FALSE(types.empty());
        // NAL type 9 is the access unit delimiter, which b_aud turns on.
        EXPECT_EQ(types.front(), 9);
        // Exactly one SPS in a key frame and none in the others.
        EXPECT_EQ(std::count(types.begin(), types.end(), 7), frames[i].isKeyframe ? 1 : 0);
    }

    // The decoder is primed with the first frame's parameter sets, as a muxer-fed player would be.
    TestH264Decoder decoder(frames[0].extradata);
    for (const auto& f : frames) EXPECT_TRUE(decoder.decode(f.bytes));
    // Flushing drains any frames the decoder still holds, so all 30 must then be out.
    decoder.flush();
    ASSERT_EQ(decoder.frames.size(), 30u);
    // Main at most: libx264 signals the lowest profile the stream fits, and without CABAC
    // and B-frames that is Constrained Baseline, which every Main decoder plays.
    EXPECT_THAT(decoder.context()->profile,
                testing::AnyOf(FF_PROFILE_H264_MAIN, FF_PROFILE_H264_CONSTRAINED_BASELINE));
    for (uint32_t i = 0; i < decoder.frames.size(); ++i) {
        const auto& d = decoder.frames[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 360);
        EXPECT_EQ(d.keyFrame, i == 0 || i == 20);
        // Full-range input: the stream says so and black and white come back at the extremes.
        EXPECT_EQ(d.colorRange, AVCOL_RANGE_JPEG);
        EXPECT_EQ(d.colorSpace, AVCOL_SPC_SMPTE170M);
    }
    // The right end of the last picture should decode near 255 and the left end near 0; the
    // margins allow for coding error.
    const auto& last = decoder.frames.back();
    EXPECT_LE(last.lumaAt(20, 180), 8);
    EXPECT_GE(last.lumaAt(620, 180), 247);
}

// With cmaf off and a TS packager set, the encoder hands each frame to the packager and, outside
// HLS, packetizes it once per frame.
TEST_F(H264EncoderX264Test, TransportStreamRoadCarriesSegmentsAndHoldsTheRateWithFiller) {
    session_->alias = "LGDLNATV";
    session_->cmaf = false;
    session_->tsPackager = std::make_shared<RecordingTSPackager>();
    // 200 kbit VBV x 30 fps: a 6 Mbit/s constant rate that synthetic content cannot fill.
    H264EncoderX264 encoder(abrSettings(320, 180, 200, 1), session_->context());
    ASSERT_TRUE(encoder.isEncoderOpen());

    SyntheticNV12Frame frame(320, 180);
    const uint32_t kFrames = 60;
    for (uint32_t i = 0; i < kFrames; ++i) {
        frame.draw(i);
        // The last argument marks frames 0 and 30 as the start of a new segment.
        session_->encode(encoder, frame.view(), captureTime(i), i == 0 || i == 30);
    }
    const auto& units = session_->tsPackager->units;
    ASSERT_EQ(units.size(), kFrames);
    EXPECT_EQ(session_->tsPackager->packetizeCalls, int(kFrames));
    uint64_t total = 0;
    bool sawFiller = false;
    TestH264Decoder decoder;
    for (uint32_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        // The segment flag is copied through unchanged from encode to the unit.
        EXPECT_EQ(units[i].isNewSegment, i == 0 || i == 30);
        EXPECT_EQ(units[i].ptsNSec, i * kFrameInterval + 7);
        const auto types = nalTypes(units[i].bytes);
        EXPECT_EQ(types.front(), 9);
        if (i == 0 || i == 30) {
            // types[0] is the delimiter, so the SPS comes right after it.
            EXPECT_EQ(types[1], 7) << "a new segment starts with the parameter sets";
        }
        // NAL type 12 is filler data, which the encoder adds to hold the constant rate.
        sawFiller |= std::count(types.begin(), types.end(), 12) > 0;
        total += units[i].bytes.size();
        // This decoder is given no extradata: it must find the parameter sets inside the stream.
        EXPECT_TRUE(decoder.decode(units[i].bytes));
    }
    decoder.flush();
    EXPECT_EQ(decoder.frames.size(), kFrames);
    // Frame 30 opens the second segment, so it must be decodable on its own.
    EXPECT_TRUE(decoder.frames[30].keyFrame);
    EXPECT_TRUE(sawFiller);
    // Two seconds at 750,000 bytes per second, give or take the VBV buffer.
    EXPECT_NEAR(double(total), 1'500'000.0, 200'000.0);
}

// With hls set, the unit is stored but packetizing is left to later segment pulls, so
// packetizeCalls stays at zero.
TEST_F(H264EncoderX264Test, HLSReceiversLeavePacketizingToTheSegmentPulls) {
    session_->cmaf = false;
    session_->hls = true;
    session_->tsPackager = std::make_shared<RecordingTSPackager>();
    H264EncoderX264 encoder(castSettings(320, 180), session_->context());
    SyntheticNV12Frame frame(320, 180);
    frame.draw(0);
    session_->encode(encoder, frame.view(), captureTime(0), true);
    EXPECT_EQ(session_->tsPackager->units.size(), 1u);
    EXPECT_EQ(session_->tsPackager->packetizeCalls, 0);
}

// Only the alias "SamsungTV" gets 10 fps in the stream; "SamsungTVNative" and "CAST" keep the
// configured 30.
TEST_F(H264EncoderX264Test, AnnouncedFrameRateIsTenForSamsungDLNAOnly) {
    struct Case {
        const char* alias;
        int expectedFrameRate;
    };
    for (const Case c : {Case{"SamsungTV", 10}, Case{"SamsungTVNative", 30}, Case{"CAST", 30}}) {
        SCOPED_TRACE(c.alias);
        session_->alias = c.alias;
        session_->muxer = std::make_shared<RecordingMuxer>();
        H264EncoderX264 encoder(castSettings(320, 180), session_->context());
        SyntheticNV12Frame frame(320, 180);
        frame.draw(0);
        session_->encode(encoder, frame.view(), captureTime(0), true);
        ASSERT_EQ(session_->muxer->frames.size(), 1u);
        TestH264Decoder decoder(session_->muxer->frames[0].extradata);
        decoder.decode(session_->muxer->frames[0].bytes);
        decoder.flush();
        ASSERT_EQ(decoder.frames.size(), 1u);
        // Framerate is read as num / den; max(1, den) keeps a stream with no timing info from
        // dividing by zero.
        EXPECT_EQ(decoder.context()->framerate.num / std::max(1, decoder.context()->framerate.den),
                  c.expectedFrameRate);
    }
}

// ABR cases: 300 x 30 x 1 = 9000 kbit/s and 200 x 30 x 2 = 12000 kbit/s, each with the VBV size as
// its buffer. The last six checks hold for every case: no CABAC, delimiters on, headers repeated,
// no B-frames.
TEST_F(H264EncoderX264Test, RateControlFollowsTheSessionRules) {
    struct Case {
        VideoSettings settings;
        int method;
        int bitrate, vbvMax, vbvBuffer;
        bool filler, intraRefresh;
    };
    const Case cases[] = {
        {castSettings(320, 180), X264_RC_CRF, 0, 0, 0, false, false},
        {abrSettings(320, 180, 300, 1), X264_RC_ABR, 9000, 9000, 300, true, true},
        {abrSettings(320, 180, 200, 2), X264_RC_ABR, 12000, 12000, 200, true, true},  // PhilipsTV factor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        H264EncoderX264 encoder(c.settings, session_->context());
        ASSERT_TRUE(encoder.isEncoderOpen());
        const x264_param_t& p = encoder.parameters();
        EXPECT_EQ(p.rc.i_rc_method, c.method);
        if (c.method == X264_RC_CRF) {
            // CRF mode targets quality 28 and lets the rate factor rise to 35 at most.
            EXPECT_FLOAT_EQ(p.rc.f_rf_constant, 28.0f);
            EXPECT_FLOAT_EQ(p.rc.f_rf_constant_max, 35.0f);
        } else {
            EXPECT_EQ(p.rc.i_bitrate, c.bitrate);
            EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.vbvMax);
            EXPECT_EQ(p.rc.i_vbv_buffer_size, c.vbvBuffer);
        }
        EXPECT_EQ(p.rc.b_filler != 0, c.filler);
        EXPECT_EQ(p.b_intra_refresh != 0, c.intraRefresh);
        EXPECT_EQ(p.b_cabac, 0);
        EXPECT_EQ(p.b_aud, 1);
        EXPECT_EQ(p.b_repeat_headers, 1);
        EXPECT_EQ(p.i_bframe, 0);
    }
}

// A zero size and an odd one (101x57) are both expected to fail at open.
TEST_F(H264EncoderX264Test, OpenFailureStopsTheEncoderAndEndsTheSession) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 0}, {101, 57}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        auto session = std::make_shared<FakeMirroringSession>();
        session->muxer = std::make_shared<RecordingMuxer>();
        session->tsPackager = std::make_shared<RecordingTSPackager>();
        H264EncoderX264 encoder(castSettings(w, h), session->context());
        EXPECT_FALSE(encoder.isEncoderOpen());
        // After a failed open the encoder asks for termination and reports one failure to the
        // session.
        EXPECT_TRUE(encoder.terminateOperation());
        ASSERT_EQ(session->encoderFailures.size(), 1u);

        // Later frames never reach the missing handle.
        SyntheticNV12Frame frame(320, 180);
        frame.draw(0);
        // A frame sent anyway must not reach either output.
        session->encode(encoder, frame.view(), captureTime(0), true);
        EXPECT_TRUE(session->muxer->frames.empty());
        EXPECT_TRUE(session->tsPackager->units.empty());
    }
}

// Covers two cases: a stopped encoder, and a session with no muxer attached. In both, an encode
// must produce nothing.
TEST_F(H264EncoderX264Test, FramesAreDroppedWhenStoppedOrWithoutPackager) {
    struct Case {
        const char* name;
        bool stop;
        bool packager;
    };
    for (const Case c : {Case{"stopped", true, true}, Case{"no packager", false, false}}) {
        SCOPED_TRACE(c.name);
        auto muxer = std::make_shared<RecordingMuxer>();
        session_->muxer = c.packager ? muxer : nullptr;
        H264EncoderX264 encoder(castSettings(320, 180), session_->context());
        bool observed = false;
        // The observable reports true once stopOperation runs; observed stays false when nothing
        // stops the encoder.
        auto subscription = encoder.terminateOperationObservable().subscribe([&](bool v) { observed = v; });
        if (c.stop) encoder.stopOperation();
        EXPECT_EQ(observed, c.stop);
        SyntheticNV12Frame frame(320, 180);
        frame.draw(0);
        session_->encode(encoder, frame.view(), captureTime(0), false);
        EXPECT_TRUE(muxer->frames.empty());
    }
}

// A BGRA buffer is refused with a logged error, and the conversion helper itself reports failure
// for it.
TEST_F(H264EncoderX264Test, FramesOtherThanNV12AreSkipped) {
    fakes::LogWatch log;
    session_->muxer = std::make_shared<RecordingMuxer>();
    H264EncoderX264 encoder(castSettings(320, 180), session_->context());
    auto bgra = platform::PixelBuffer::create(platform::PixelFormat::kBGRA, 320, 180);
    session_->encode(encoder, bgra, captureTime(0), true);
    EXPECT_TRUE(session_->muxer->frames.empty());
    EXPECT_TRUE(log.contains("ERROR: Cannot read the NV12 frame, skipping it"));
    x264_picture_t picture;
    EXPECT_FALSE(x264PictureFromCVPixelBuffer(*bgra, picture));
}

// The session's stream stays at 640x360 when a 320x240 frame arrives; the frame is expected in the
// middle with black at both sides.
TEST_F(H264EncoderX264Test, FramesOfAnotherSizeAreLetterboxedIntoTheStream) {
    session_->muxer = std::make_shared<RecordingMuxer>();
    H264EncoderX264 encoder(castSettings(640, 360), session_->context());
    // A smaller 4:3 frame of mid grey: the encoder must not read past it.
    auto small = platform::PixelBuffer::create(platform::PixelFormat::kNV12FullRange, 320, 240);
    // The fill covers bytesPerRow x rows, padding included; the chroma plane of NV12 has half the
    // rows (120), and 128 there means no colour.
    std::memset(small->baseAddressOfPlane(0), 128, size_t(small->bytesPerRowOfPlane(0)) * 240);
    std::memset(small->baseAddressOfPlane(1), 128, size_t(small->bytesPerRowOfPlane(1)) * 120);
    session_->encode(encoder, small, captureTime(0), true);
    ASSERT_EQ(session_->muxer->frames.size(), 1u);
    TestH264Decoder decoder(session_->muxer->frames[0].extradata);
    decoder.decode(session_->muxer->frames[0].bytes);
    decoder.flush();
    ASSERT_EQ(decoder.frames.size(), 1u);
    const auto& d = decoder.frames[0];
    EXPECT_EQ(d.width, 640);
    EXPECT_LE(d.lumaAt(20, 180), 8);          // black bar
    EXPECT_NEAR(d.lumaAt(320, 180), 128, 8);  // picture
    EXPECT_LE(d.lumaAt(620, 180), 8);         // black bar
}

// Over the relay the rate is the tier's, under the link's ceiling, with no filler; other
// receivers keep the fixed constant rate whatever tier they are told.
TEST_F(H264EncoderX264Test, OverTheRelayTheRateFollowsTheTierUnderTheLinksCeiling) {
    struct Case {
        const char* alias;
        VideoSettings settings;
        int method;
        int opened[3];  // bitrate, VBV maximum, VBV buffer (kbit)
        bool filler;
        int afterTier[3];  // once told 100,000 bytes a second at most
    };
    // Both relay settings allow 1,500,000 bytes per second at most.
    VideoSettings relayABR = abrSettings(320, 180, 300, 1);
    relayABR.dataRateVT.maxBytesPerSecond = 1'500'000;
    VideoSettings relayCRF = castSettings(320, 180);
    relayCRF.dataRateVT.maxBytesPerSecond = 1'500'000;
    // Over the relay, the bitrate and buffer are half the VBV maximum: 1600 of 3200, then 400 of
    // 800. 100,000 bytes per second is 800 kbit/s. LGDLNATV keeps the ABR formula 300 x 30 x 1 =
    // 9000 with filler.
    const Case cases[] = {
        {"OONTS", relayABR, X264_RC_ABR, {1600, 3200, 1600}, false, {400, 800, 400}},
        {"FireTVOON", relayCRF, X264_RC_CRF, {0, 3200, 1600}, false, {0, 800, 400}},
        {"LGDLNATV", relayABR, X264_RC_ABR, {9000, 9000, 300}, true, {9000, 9000, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        session_->alias = c.alias;
        session_->cmaf = false;
        session_->tsPackager = std::make_shared<RecordingTSPackager>();
        H264EncoderX264 encoder(c.settings, session_->context());
        ASSERT_TRUE(encoder.isEncoderOpen());
        const x264_param_t& p = encoder.parameters();
        EXPECT_EQ(p.rc.i_rc_method, c.method);
        // CRF has no target bitrate, so only the ABR case checks it.
        if (c.method == X264_RC_ABR) {
            EXPECT_EQ(p.rc.i_bitrate, c.opened[0]);
        }
        EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.opened[1]);
        EXPECT_EQ(p.rc.i_vbv_buffer_size, c.opened[2]);
        EXPECT_EQ(p.rc.b_filler != 0, c.filler);

        // The new tier must take effect by the time the next frame has been encoded, which is when
        // the values are read again.
        encoder.setDataRateSettings({100'000, 0, 0});
        SyntheticNV12Frame frame(320, 180);
        frame.draw(0);
        session_->encode(encoder, frame.view(), captureTime(0), false);
        if (c.method == X264_RC_ABR) {
            EXPECT_EQ(p.rc.i_bitrate, c.afterTier[0]);
        }
        EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.afterTier[1]);
        EXPECT_EQ(p.rc.i_vbv_buffer_size, c.afterTier[2]);
        EXPECT_EQ(session_->tsPackager->units.size(), 1u);
    }
}

// With intra refresh libx264 also flags the frame that starts a refresh; only the IDR
// pictures (the first, and each one asked for) are key frames a player can start at.
TEST_F(H264EncoderX264Test, OnlyIDRPicturesAreKeyFramesWithIntraRefresh) {
    session_->muxer = std::make_shared<RecordingMuxer>();
    VideoSettings s = abrSettings(320, 180, 200, 1);
    ASSERT_TRUE(s.dataRateX264.intraRefresh);
    H264EncoderX264 encoder(s, session_->context());
    ASSERT_TRUE(encoder.isEncoderOpen());
    SyntheticNV12Frame frame(320, 180);
    const uint32_t kFrames = 300;  // past libx264's default 250-frame refresh period
    for (uint32_t i = 0; i < kFrames; ++i) {
        if (i == 100) session_->muxer->setForceKeyFrameOnce(true);
        frame.draw(i);
        session_->encode(encoder, frame.view(), captureTime(i), false);
    }
    ASSERT_EQ(session_->muxer->frames.size(), kFrames);
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < kFrames; ++i) {
        const auto& f = session_->muxer->frames[i];
        const auto types = nalTypes(f.bytes);
        // NAL type 5 is an IDR slice; a frame is a key frame exactly when it holds one.
        const bool idr = std::count(types.begin(), types.end(), 5) > 0;
        EXPECT_EQ(f.isKeyframe, idr) << "frame " << i;
        if (f.isKeyframe) keys.push_back(i);
    }
    EXPECT_EQ(keys, (std::vector<uint32_t>{0, 100}));
}

}  // namespace
}  // namespace orv
