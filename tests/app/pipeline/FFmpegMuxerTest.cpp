#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "app/pipeline/FFmpegMuxer.h"
#include "fakes/DecodedStream.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "platform/SerialQueue.h"

namespace orv {
namespace {

using fakes::MuxerTestFeed;
using Bytes = platform::Bytes;

bool startsWithBox(const Bytes& data, const char* type) {
    return data.size() >= 8 && std::memcmp(data.data() + 4, type, 4) == 0;
}

int countOf(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
    return n;
}

// The fragments a receiver gets, concatenated, are one valid fragmented MP4 that FFmpeg's
// own tools read and decode without a single error, and the records' numbers describe it.
TEST(FFmpegMuxer, FragmentsPlayInFFmpegWithContiguousTimingAndFlags) {
    MuxerTestFeed feed(/*keyFrameInterval=*/45);
    std::vector<CMAFFragment> fragments;
    for (int second = 0; second < 4; ++second) {  // a receiver that keeps up
        feed.pushSeconds(1);
        for (auto& f : feed.pullAll()) fragments.push_back(std::move(f));
    }
    ASSERT_GE(fragments.size(), 12u);

    const auto& first = fragments.front();
    EXPECT_EQ(first.flags, CMAFFragmentFlagInitialSegment | CMAFFragmentFlagKeyFrame);
    EXPECT_TRUE(startsWithBox(first.data, "ftyp"));
    // Sound and picture start together here, so the first video frame is the first key
    // frame, at stream time 0.
    EXPECT_EQ(first.startCTS, 0);

    for (size_t i = 0; i < fragments.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& f = fragments[i];
        EXPECT_EQ(f.sequenceNumber, int64_t(i + 1));
        if (i > 0) {
            EXPECT_EQ(f.flags & CMAFFragmentFlagInitialSegment, 0);
            EXPECT_TRUE(startsWithBox(f.data, "moof"));
            // Each fragment starts where the one before ended, at a frame's own time.
            EXPECT_EQ(f.startCTS, first.startCTS + fragments[i - 1].duration);
            EXPECT_NE(std::find(feed.videoPtsUs.begin(), feed.videoPtsUs.end(), uint64_t(f.startCTS)),
                      feed.videoPtsUs.end());
        }
        const int64_t end = first.startCTS + f.duration;
        const int64_t length = end - f.startCTS;
        EXPECT_GT(length, 0);
        EXPECT_LE(length, 200000 + int64_t(MuxerTestFeed::kFrameNSec / 1000));
        const bool holdsKeyFrame =
            std::any_of(feed.keyFramePtsUs.begin(), feed.keyFramePtsUs.end(),
                        [&](uint64_t t) { return int64_t(t) >= f.startCTS && int64_t(t) < end; });
        EXPECT_EQ((f.flags & CMAFFragmentFlagKeyFrame) != 0, holdsKeyFrame);
    }
    EXPECT_GE(feed.keyFramePtsUs.size(), 3u);

    const auto path = fakes::writeConcatenated(fragments, "stream.mp4");
    int status = 0;
    const std::string streams = fakes::runCommand(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,sample_rate,channels,"
        "nb_read_frames -of default=noprint_wrappers=1 '" +
            path.string() + "'",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=320\nheight=240"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    EXPECT_NE(streams.find("sample_rate=44100\nchannels=2"), std::string::npos) << streams;
    const int64_t videoEnd = first.startCTS + fragments.back().duration;
    const auto framesInStream = std::count_if(feed.videoPtsUs.begin(), feed.videoPtsUs.end(),
                                              [&](uint64_t t) { return int64_t(t) < videoEnd; });
    EXPECT_NE(streams.find("nb_read_frames=" + std::to_string(framesInStream)), std::string::npos) << streams;

    const std::string errors =
        fakes::runCommand("ffmpeg -v error -i '" + path.string() + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

// Nothing is written before both the video parameter sets and the sound configuration are
// known; after the header, frames wait for a key frame (asked for at once), and sound waits
// with them.
TEST(FFmpegMuxer, HeaderWaitsForBothSidesThenMediaWaitsForAKeyFrame) {
    MuxerTestFeed feed(/*keyFrameInterval=*/300);
    for (int i = 0; i < 10; ++i) {  // video only: dropped, no header
        auto frame = feed.encoder.encode(feed.nextFrame, i == 0);
        feed.muxer->pushVideoFrame(std::move(frame.data), 0, MuxerTestFeed::framePts(feed.nextFrame++),
                                   feed.encoder.extradata(), frame.isKeyframe);
    }
    feed.run();
    EXPECT_FALSE(feed.muxer->forceKeyFrameOnce());
    EXPECT_EQ(feed.muxer->waitingFragmentCount(), 0u);

    feed.pushAudioUntil(MuxerTestFeed::framePts(feed.nextFrame));
    feed.run();
    ASSERT_TRUE(feed.muxer->forceKeyFrameOnce()) << "header written: the encoder is asked for a key frame";
    feed.muxer->setForceKeyFrameOnce(false);

    // Not key frames (the interval is long): no media goes in, sound included.
    for (int i = 0; i < 10; ++i) {
        const uint64_t pts = MuxerTestFeed::framePts(feed.nextFrame);
        feed.pushAudioUntil(pts);
        auto frame = feed.encoder.encode(feed.nextFrame++);
        ASSERT_FALSE(frame.isKeyframe);
        feed.muxer->pushVideoFrame(std::move(frame.data), pts, pts, feed.encoder.extradata(), false);
    }
    feed.run();
    const int firstKeyFrame = feed.nextFrame;
    feed.muxer->setForceKeyFrameOnce(true);
    feed.pushSeconds(1.5);
    const auto fragments = feed.pullAll();
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ(fragments.front().flags, CMAFFragmentFlagInitialSegment | CMAFFragmentFlagKeyFrame);

    // The stream starts at that key frame: earlier sound was held back, not written.
    const auto path = fakes::writeConcatenated(fragments, "late-key.mp4");
    const std::string packets = fakes::runCommand(
        "ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" + path.string() + "'");
    EXPECT_EQ(packets.substr(0, 2), "K_") << packets;
    const int64_t keyPts = int64_t(MuxerTestFeed::framePts(firstKeyFrame) / 1000);
    EXPECT_GE(fragments.front().startCTS, keyPts - int64_t(AudioManager::kFrameDurationNSec / 1000));
    EXPECT_LE(fragments.front().startCTS, keyPts);
}

// The I/O buffer is 1 MiB: a bigger fragment comes out of libavformat in pieces and must
// still reach the consumer as one record.
TEST(FFmpegMuxer, FragmentLargerThanTheIOBufferIsOneRecord) {
    MuxerTestFeed feed;
    feed.pushSeconds(1);
    const size_t before = feed.pullAll().size();
    ASSERT_GT(before, 0u);

    // A key-frame slice NAL unit of 1.5 MB without any start-code-like byte run.
    Bytes big{0, 0, 0, 1, 0x65};
    big.resize(big.size() + 1'500'000, 0xAB);
    uint64_t pts = MuxerTestFeed::framePts(feed.nextFrame++);
    feed.pushAudioUntil(pts);
    feed.muxer->pushVideoFrame(big, pts, pts, feed.encoder.extradata(), true);
    feed.run();
    feed.pushSeconds(0.5);  // the next key frame closes the big fragment
    feed.muxer->setForceKeyFrameOnce(true);
    feed.pushSeconds(0.5);

    const auto fragments = feed.pullAll();
    ASSERT_FALSE(fragments.empty());
    const auto bigOne = std::find_if(fragments.begin(), fragments.end(),
                                     [](const CMAFFragment& f) { return f.data.size() > 1'500'000; });
    ASSERT_NE(bigOne, fragments.end());
    EXPECT_TRUE(startsWithBox(bigOne->data, "moof"));
    EXPECT_EQ(bigOne->flags & CMAFFragmentFlagKeyFrame, CMAFFragmentFlagKeyFrame);
    for (size_t i = 1; i < fragments.size(); ++i)
        EXPECT_EQ(fragments[i].sequenceNumber, fragments[i - 1].sequenceNumber + 1);
}

// Software-encoder road: media is held until it is 500 ms old on the host clock, and only
// an arriving sound chunk lets it go.
TEST(FFmpegMuxer, DelayedModeReleasesMediaHalfASecondAfterCaptureOnSoundArrival) {
    MuxerTestFeed feed(45, /*delayed=*/true);
    const auto& silent = AudioManager::silentAACFrame();
    const uint64_t t0 = feed.clock.nowNanos();
    auto frame = feed.encoder.encode(0, true);
    feed.muxer->pushVideoFrame(frame.data, t0, 0, feed.encoder.extradata(), true);
    feed.muxer->pushAudioDataChunk(Bytes(silent.begin(), silent.end()), t0, 0, feed.audioDescription);
    feed.run();
    EXPECT_FALSE(feed.muxer->forceKeyFrameOnce()) << "nothing muxed yet, so no header";

    feed.clock.advance(std::chrono::milliseconds(600));
    feed.muxer->pushVideoFrame(frame.data, feed.clock.nowNanos(), 600'000'000, feed.encoder.extradata(),
                               true);
    feed.run();
    EXPECT_FALSE(feed.muxer->forceKeyFrameOnce()) << "video alone releases nothing";

    feed.muxer->pushAudioDataChunk(Bytes(silent.begin(), silent.end()), feed.clock.nowNanos(), 600'000'000,
                                   feed.audioDescription);
    feed.run();
    EXPECT_TRUE(feed.muxer->forceKeyFrameOnce()) << "the held frame and chunk went in: header written";
}

// Software-encoder road as a session drives it: frames and sound arrive at their capture
// times on the host clock, the muxer holds them 500 ms, and the session stops mid-stream.
// Every frame comes out: the first key frame is not dropped waiting for the sound's
// configuration, and what is held or in the open fragment at the stop is sent.
TEST(FFmpegMuxer, DelayedModeLosesNoFrameAtStartOrStop) {
    for (int frames : {60, 95}) {
        SCOPED_TRACE(frames);
        MuxerTestFeed feed(45, /*delayed=*/true);
        const auto& silent = AudioManager::silentAACFrame();
        const uint64_t t0 = feed.clock.nowNanos();
        uint64_t audio = 0;
        std::vector<CMAFFragment> fragments;
        for (int i = 0; i < frames; ++i) {
            const uint64_t pts = MuxerTestFeed::framePts(i);
            for (; audio <= pts; audio += AudioManager::kFrameDurationNSec)
                feed.muxer->pushAudioDataChunk(Bytes(silent.begin(), silent.end()), t0 + audio, audio,
                                               feed.audioDescription);
            const bool force = feed.muxer->forceKeyFrameOnce();
            if (force) feed.muxer->setForceKeyFrameOnce(false);
            auto frame = feed.encoder.encode(i, force);
            feed.muxer->pushVideoFrame(std::move(frame.data), t0 + pts, pts, feed.encoder.extradata(),
                                       frame.isKeyframe);
            feed.run();
            feed.clock.advance(std::chrono::nanoseconds(MuxerTestFeed::kFrameNSec));
            // A receiver that keeps up: nothing waits long enough to be dropped.
            if (i % 30 == 29) for (auto& f : feed.pullAll()) fragments.push_back(std::move(f));
        }
        feed.muxer->finilizeFile();
        for (auto& f : feed.pullAll()) fragments.push_back(std::move(f));
        ASSERT_FALSE(fragments.empty());
        EXPECT_EQ(fragments.front().flags & CMAFFragmentFlagInitialSegment, CMAFFragmentFlagInitialSegment);
        const auto path = fakes::writeConcatenated(fragments, "delayed-" + std::to_string(frames) + ".mp4");
        const std::string count = fakes::runCommand(
            "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
            path.string() + "'");
        EXPECT_EQ(count, std::to_string(frames) + "\n");
    }
}

// A receiver that connects while the stream runs gets, in its first fragment, the
// initialisation segment again and a key frame: what it receives plays on its own.
TEST(FFmpegMuxer, ReconnectingConsumerStartsWithTheInitialisationSegmentAndAKeyFrame) {
    MuxerTestFeed feed(/*keyFrameInterval=*/300);
    feed.muxer->restartConsumerStream();  // before the first emission: nothing to redo
    feed.pushSeconds(1.5);
    const auto first = feed.pullAll();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0].flags & CMAFFragmentFlagInitialSegment, CMAFFragmentFlagInitialSegment);
    for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i].flags & CMAFFragmentFlagInitialSegment, 0);

    feed.pushSeconds(0.5);  // kept for nobody: dropped at the reconnection
    feed.muxer->restartConsumerStream();
    feed.run();
    EXPECT_EQ(feed.muxer->waitingFragmentCount(), 0u);
    feed.pushSeconds(1.0);
    const auto second = feed.pullAll();
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0].flags, CMAFFragmentFlagInitialSegment | CMAFFragmentFlagKeyFrame);
    EXPECT_TRUE(startsWithBox(second[0].data, "ftyp"));
    EXPECT_GT(second[0].sequenceNumber, first.back().sequenceNumber);
    for (size_t i = 1; i < second.size(); ++i) EXPECT_EQ(second[i].flags & CMAFFragmentFlagInitialSegment, 0);

    const auto path = fakes::writeConcatenated(second, "reconnected.mp4");
    int status = 0;
    const std::string errors =
        fakes::runCommand("ffmpeg -v error -i '" + path.string() + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    const std::string count = fakes::runCommand(
        "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
        path.string() + "'");
    EXPECT_GE(std::atoi(count.c_str()), 20) << count;  // the open fragment is still being built
}

// A receiver that connects while fragments wait for nobody asks for its first fragment at
// once, on the out-data queue, before the in-data queue has seen the reconnection: that
// fragment still carries the initialisation segment and a key frame, whether the stream's
// start was taken by an earlier receiver or dropped as too old.
TEST(FFmpegMuxer, AReceiverThatPullsAtOnceAfterConnectingStartsWithTheInitialisationSegment) {
    struct Case {
        const char* name;
        bool earlierReceiver;
        double unpulledSeconds;
    };
    const Case cases[] = {
        {"an earlier receiver took the start", true, 0.5},
        {"the start was dropped as too old", false, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MuxerTestFeed feed(/*keyFrameInterval=*/300);
        if (c.earlierReceiver) {
            feed.pushSeconds(1.0);
            ASSERT_FALSE(feed.pullAll().empty());
        }
        feed.pushSeconds(c.unpulledSeconds);
        ASSERT_GT(feed.muxer->waitingFragmentCount(), 0u);

        std::vector<CMAFFragment> received;
        auto pull = [&] {
            feed.muxer->returnFragmentsWithBlock([&](CMAFPullStatus status, CMAFFragment fragment) {
                if (status == CMAFPullStatus::Fragment) received.push_back(std::move(fragment));
            });
        };
        feed.muxer->restartConsumerStream();
        pull();
        feed.outQueue->runUntilIdle();
        feed.run();
        feed.pushSeconds(1.0);
        while (received.size() < 3) {
            const size_t before = received.size();
            pull();
            feed.run();
            if (received.size() == before) feed.pushSeconds(0.2);
        }
        EXPECT_EQ(received[0].flags, CMAFFragmentFlagInitialSegment | CMAFFragmentFlagKeyFrame);
        EXPECT_TRUE(startsWithBox(received[0].data, "ftyp"));
        for (size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i].flags & CMAFFragmentFlagInitialSegment, 0);
        const auto path = fakes::writeConcatenated(received, "pulled-at-once.mp4");
        const std::string count = fakes::runCommand(
            "ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
            path.string() + "'");
        EXPECT_GT(std::atoi(count.c_str()), 0) << count;
    }
}

// libavformat's own lines land in our log as whole lines, and no file name is made up.
TEST(FFmpegMuxer, LibraryLinesGoToTheLog) {
    fakes::LogCapture log;
    MuxerTestFeed feed;
    feed.pushSeconds(0.5);
    const std::string text = log.text();
    EXPECT_NE(text.find("Output #0, mp4, to 'AVIO memory':"), std::string::npos) << text;
    EXPECT_NE(text.find("Stream #0:1: Audio: aac (LC)"), std::string::npos);
    EXPECT_EQ(text.find("out.mp4"), std::string::npos);
}

// Hardware road: length-prefixed samples go into the track as they are, behind a decoder
// configuration record made from the shared parameter sets; the stream decodes without an
// error. A key frame is asked for when none came for more than 1.5 s.
TEST(FFmpegMuxer, HardwareRoadWritesSamplesAsTheyAreAndAsksForOverdueKeyFrames) {
    MuxerTestFeed feed(/*keyFrameInterval=*/600);
    const auto parameterSets = feed.encoder.parameterSets();
    const auto sets = std::make_shared<H264ParameterSets>(H264ParameterSets{parameterSets.at(0), parameterSets.at(1)});
    auto pushHardwareFrame = [&](bool forceKey) {
        const uint64_t pts = MuxerTestFeed::framePts(feed.nextFrame);
        feed.pushAudioUntil(pts);
        auto frame = feed.encoder.encode(feed.nextFrame++, forceKey);
        H264SampleBuffer sample;
        sample.data = fakes::X264TestEncoder::toLengthPrefixed(frame.data);
        sample.parameterSets = sets;
        sample.ptsNSec = pts;
        sample.dependsOnOthers = !frame.isKeyframe;
        feed.muxer->pushVideoFrame(sample);
        feed.run();
        feed.clock.advance(std::chrono::nanoseconds(MuxerTestFeed::kFrameNSec));
        feed.inQueue->runUntilIdle();
    };
    pushHardwareFrame(true);  // completes the header and is the first key frame after it
    ASSERT_TRUE(feed.muxer->forceKeyFrameOnce());
    feed.muxer->setForceKeyFrameOnce(false);

    for (int i = 0; i < 45; ++i) pushHardwareFrame(false);  // 1.5 s: not overdue yet
    EXPECT_FALSE(feed.muxer->forceKeyFrameOnce());
    for (int i = 0; i < 3; ++i) pushHardwareFrame(false);  // past the check 1.6 s after the key frame
    EXPECT_TRUE(feed.muxer->forceKeyFrameOnce());
    feed.muxer->setForceKeyFrameOnce(false);
    pushHardwareFrame(true);
    // A key frame 1 s later: the check 1.6 s after the previous one finds it recent.
    for (int i = 0; i < 29; ++i) pushHardwareFrame(false);
    pushHardwareFrame(true);
    for (int i = 0; i < 25; ++i) pushHardwareFrame(false);
    EXPECT_FALSE(feed.muxer->forceKeyFrameOnce());

    const auto fragments = feed.pullAll();
    ASSERT_FALSE(fragments.empty());
    const auto path = fakes::writeConcatenated(fragments, "hardware.mp4");
    int status = 0;
    const std::string errors =
        fakes::runCommand("ffmpeg -v error -i '" + path.string() + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    const std::string keys = fakes::runCommand(
        "ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" + path.string() + "'");
    EXPECT_EQ(countOf(keys, "K"), 3) << keys;  // the first, the overdue and the timely one
}

// A consumer that reads a quarter of the stream for 12 s, then all of it: the encoder makes
// key frames of its own only every 250 frames, as the software encoder does. Whatever the
// consumer gets resumes after each gap on a key fragment, which the muxer asked for at once,
// decodes with no missing reference, and is never more than about 2 s behind the newest
// frame pushed, by the stream's own times.
TEST(FFmpegMuxer, AConsumerSlowerThanTheStreamGetsWholePicturesNearLive) {
    MuxerTestFeed feed(/*keyFrameInterval=*/250);
    std::vector<CMAFFragment> got;
    double worstDelay = 0;
    auto pull = [&] {
        feed.muxer->returnFragmentsWithBlock([&](CMAFPullStatus status, CMAFFragment f) {
            if (status != CMAFPullStatus::Fragment) return;
            worstDelay = std::max(worstDelay, double(int64_t(feed.videoPtsUs.back()) - f.startCTS) / 1e6);
            got.push_back(std::move(f));
        });
        feed.run();
    };
    feed.pushVideoFrame();
    pull();
    for (int frame = 1; frame < 12 * MuxerTestFeed::kFramesPerSecond; ++frame) {
        feed.pushVideoFrame();
        if (frame % 24 == 0) pull();  // one fragment of about 0.2 s every 0.8 s
    }
    const size_t slowCount = got.size();
    for (int frame = 0; frame < 4 * MuxerTestFeed::kFramesPerSecond; ++frame) {
        feed.pushVideoFrame();
        while (feed.muxer->waitingFragmentCount() > 0) pull();
    }
    feed.muxer->finilizeFile();
    feed.run();
    while (feed.muxer->waitingFragmentCount() > 0) pull();

    size_t resumes = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        if (got[i].sequenceNumber == got[i - 1].sequenceNumber + 1) continue;
        ++resumes;
        EXPECT_TRUE(got[i].flags & CMAFFragmentFlagKeyFrame) << "fragment " << got[i].sequenceNumber
                                                             << " follows a gap";
    }
    std::printf("A consumer at a quarter of the stream for 12 s, then at full speed: %zu fragments delivered "
                "(%zu while slow), %zu resumes, %llu dropped, at most %.2f s behind the newest frame\n",
                got.size(), slowCount, resumes, static_cast<unsigned long long>(feed.muxer->droppedFragmentCount()),
                worstDelay);
    EXPECT_GE(resumes, 2u);
    // What waits spans 2 s of fragment starts; the newest kept fragment and the one the muxer
    // still builds add a fragment each (at most 0.2 s).
    EXPECT_LE(worstDelay, 2.5);

    const auto path = fakes::writeConcatenated(got, "slow-consumer.mp4");
    int status = 0;
    const std::string errors =
        fakes::runCommand("ffmpeg -v error -i '" + path.string() + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(fakes::frameNumGaps(path), 0u) << "a picture refers to one the consumer never got";
}

// Stopping while frames are still being pushed from another thread: finalising waits for
// the muxing in progress, later pushes are ignored, and consumers are not left waiting.
TEST(FFmpegMuxer, FinalizeWhilePushingThenAnswersConsumersFinished) {
    fakes::X264TestEncoder encoder(MuxerTestFeed::kWidth, MuxerTestFeed::kHeight, 30, 15);
    std::vector<fakes::X264TestEncoder::Frame> frames;
    for (int i = 0; i < 60; ++i) frames.push_back(encoder.encode(i));
    auto muxer = FFmpegMuxer::create(MuxerTestFeed::kWidth, MuxerTestFeed::kHeight, false, 200, 150);
    ASSERT_TRUE(muxer->isUsable());
    auto description = platform::AudioFormatDescription::aac(44100, 2, {0x12, 0x10});
    const auto& silent = AudioManager::silentAACFrame();

    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        uint64_t audio = 0;
        for (int round = 0; !stop; ++round) {
            for (int i = 0; i < 60 && !stop; ++i) {
                const uint64_t pts = uint64_t(round * 60 + i) * MuxerTestFeed::kFrameNSec;
                for (; audio <= pts; audio += AudioManager::kFrameDurationNSec)
                    muxer->pushAudioDataChunk(Bytes(silent.begin(), silent.end()), audio, audio, description);
                muxer->pushVideoFrame(frames[i].data, pts, pts, encoder.extradata(), frames[i].isKeyframe);
            }
        }
    });
    std::promise<void> firstFragment;
    muxer->returnFragmentsWithBlock([&](CMAFPullStatus status, CMAFFragment) {
        EXPECT_EQ(status, CMAFPullStatus::Fragment);
        firstFragment.set_value();
    });
    ASSERT_EQ(firstFragment.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    muxer->finilizeFile();
    stop = true;
    pusher.join();

    // Drain what was kept; then the next pull learns that nothing more will come.
    std::promise<CMAFPullStatus> last;
    std::function<void(CMAFPullStatus, CMAFFragment)> drain = [&](CMAFPullStatus status, CMAFFragment) {
        if (status == CMAFPullStatus::Fragment)
            muxer->returnFragmentsWithBlock(drain);
        else
            last.set_value(status);
    };
    muxer->returnFragmentsWithBlock(drain);
    auto result = last.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), CMAFPullStatus::Finished);
}

// Each muxer gets its own output: a second muxer created while the first still runs never
// sees the first one's fragments.
TEST(FFmpegMuxer, OutputStaysWithItsOwnMuxer) {
    MuxerTestFeed first;
    MuxerTestFeed second;
    first.pushSeconds(1);
    EXPECT_GT(first.muxer->waitingFragmentCount(), 0u);
    EXPECT_EQ(second.muxer->waitingFragmentCount(), 0u);
}

struct CookieCase {
    const char* name;
    Bytes cookie;
    std::optional<Bytes> config;
};

TEST(FFmpegMuxer, AudioSpecificConfigFromElementaryStreamDescriptor) {
    const Bytes silentCookie = platform::AudioFormatDescription::aac(44100, 2, {0x12, 0x10})->magicCookie;
    const CookieCase cases[] = {
        {"four-byte lengths", silentCookie, Bytes{0x12, 0x10}},
        {"one-byte lengths",
         {0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40, 0x15, 0,    0x18, 0,    0,   1,
          0xF4, 0,    0,    1,    0xF4, 0,    0x05, 0x02, 0x11, 0x90, 0x06, 0x01, 0x02},
         Bytes{0x11, 0x90}},
        {"not a decoder configuration", {0x03, 0x05, 0x00, 0x00, 0x00, 0x06, 0x01, 0x02}, std::nullopt},
        {"decoder information missing",
         {0x03, 0x12, 0,    0, 0, 0x04, 0x0D, 0x40, 0x15, 0,    0x18, 0,
          0,    1,    0xF4, 0, 0, 1,    0xF4, 0,    0x06, 0x01, 0x02},
         std::nullopt},
        {"length past the end",
         {0x03, 0x19, 0,    0, 0, 0x04, 0x11, 0x40, 0x15, 0,    0x18, 0,
          0,    1,    0xF4, 0, 0, 1,    0xF4, 0,    0x05, 0x7F, 0x12},
         std::nullopt},
        {"truncated", {0x03, 0x80, 0x80}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FFmpegMuxer::copyAudioSpecificConfigFromESDS(c.cookie), c.config);
    }
}

}  // namespace
}  // namespace orv
