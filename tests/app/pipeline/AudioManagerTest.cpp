/*
 * Tests for AudioManager, which turns captured AAC samples or generated silence into ADTS-framed
 * chunks and hands each one to the session's packager with a capture time and a PTS. Each fixture
 * test builds a manager on a ManualRunLoop and moves time forward by hand, so every silence run
 * and every queued sample is delivered only when the test drives the queue. FakeSession sets which
 * packager is present and shares a StreamClock with the manager. RecordingSink records every
 * chunk, and its onChunk hook lets a test call back into the manager from inside a delivery.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/pipeline/AudioManager.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using Bytes = platform::Bytes;
// Duration of one AAC frame in nanoseconds; silent frame k is timed at k multiples of it.
constexpr uint64_t kFrame = AudioManager::kFrameDurationNSec;

// One expected seven-byte ADTS header for a given payload size and channel count.
struct ADTSCase {
    size_t payload;
    uint32_t channels;
    std::array<uint8_t, 7> header;
};

TEST(AudioManager, ADTSHeaderForFrameLengthAndChannels) {
    const ADTSCase cases[] = {
        {361, 2, {0xFF, 0xF9, 0x50, 0x80, 0x2E, 0x1F, 0xFC}},
        {254, 2, {0xFF, 0xF9, 0x50, 0x80, 0x20, 0xBF, 0xFC}},   // the silent frame's own header
        {0, 2, {0xFF, 0xF9, 0x50, 0x80, 0x00, 0xFF, 0xFC}},     // header alone: length 7
        {2041, 2, {0xFF, 0xF9, 0x50, 0x81, 0x00, 0x1F, 0xFC}},  // length 2,048 sets bit 11
        {8184, 2, {0xFF, 0xF9, 0x50, 0x83, 0xFF, 0xFF, 0xFC}},  // largest 13-bit length
        {100, 1, {0xFF, 0xF9, 0x50, 0x40, 0x0D, 0x7F, 0xFC}},
        {100, 6, {0xFF, 0xF9, 0x51, 0x80, 0x0D, 0x7F, 0xFC}},  // channel configuration bit 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // The length passed in counts the header itself, so a payload of 361 bytes is written as a
        // frame of 368.
        EXPECT_EQ(AudioManager::adtsHeader(c.payload + 7, c.channels), c.header);
    }
}

TEST(AudioManager, SilentFrameAndItsFormatDescription) {
    const auto& frame = AudioManager::silentAACFrame();
    const Bytes head{0xFF, 0xF9, 0x50, 0x80, 0x20, 0xBF, 0xFC, 0x21, 0x00, 0x03, 0x40, 0x68, 0x1B, 0xFA};
    // The frame is 14 bytes, then 246 zeros, then one final byte: 261 bytes in all, which is the
    // 254-byte payload plus the 7-byte header from the case table above.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 14), head);
    EXPECT_EQ(Bytes(frame.begin() + 14, frame.end() - 1), Bytes(246, 0));
    EXPECT_EQ(frame.back(), 0x38);

    // Empty outputs are enough here, because the format description depends only on the silent
    // mode.
    auto manager = AudioManager::initWithSilentAudio(true, AudioManager::Outputs{}, std::make_shared<platform::ManualRunLoop>());
    const auto description = manager->silentAudioFormatDescription();
    EXPECT_EQ(description->magicCookie,
              (Bytes{0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x00, 0x00, 0x04, 0x80, 0x80, 0x80, 0x14,
                     0x40, 0x15, 0x00, 0x18, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00,
                     0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02}));
    EXPECT_EQ(description->sampleRate, 44100);
    EXPECT_EQ(description->formatID, platform::kAudioFormatMPEG4AAC);
    EXPECT_EQ(description->framesPerPacket, 1024u);
    EXPECT_EQ(description->channelsPerFrame, 2u);
}

// A copy of the arguments of one pushAudioDataChunk call.
struct Chunk {
    Bytes data;
    uint64_t captureTime;
    uint64_t pts;
    std::shared_ptr<const platform::AudioFormatDescription> description;
};

class RecordingSink : public AudioChunkSink {
public:
    std::vector<Chunk> chunks;
    std::function<void()> onChunk;
    void pushAudioDataChunk(Bytes aac, uint64_t captureTime, uint64_t pts,
                            std::shared_ptr<const platform::AudioFormatDescription> description) override {
        chunks.push_back({std::move(aac), captureTime, pts, std::move(description)});
        // Runs after the chunk is recorded, so a hook that reads chunks already sees the new one.
        if (onChunk) onChunk();
    }
};

// What a session hands the sound stream: its packager (the muxer, else the MPEG-TS
// packager) and the frame pump's stream clock.
class FakeSession {
public:
    std::shared_ptr<RecordingSink> muxer = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingSink> tsEncoder = std::make_shared<RecordingSink>();
    bool hasMuxer = true, hasTSEncoder = false, hasFramePump = true;
    std::shared_ptr<StreamClock> clock = std::make_shared<StreamClock>();

    // The muxer is preferred over the TS packager, and the clock is null when there is no frame
    // pump. The manager gets these outputs once, when it is made, so flags changed later have no
    // effect on it.
    AudioManager::Outputs outputs() const {
        std::shared_ptr<AudioChunkSink> sink;
        if (hasMuxer) sink = muxer;
        else if (hasTSEncoder) sink = tsEncoder;
        return {sink, hasFramePump ? clock : nullptr};
    }
};

class AudioManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualRunLoop> queue = std::make_shared<platform::ManualRunLoop>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    // Read when the fixture is built, which works because queue is declared first and so is built
    // first.
    uint64_t start = queue->clock().nowNanos();

    std::shared_ptr<AudioManager> makeManager(bool silent) {
        // The clock is shared, so the manager also sees later changes to startPlaybackTime.
        session->clock->startPlaybackTime = start;
        return AudioManager::initWithSilentAudio(silent, session->outputs(), queue);
    }

    static platform::AudioSampleBuffer aacSample(uint64_t time, size_t payload = 361,
                                                 uint32_t format = platform::kAudioFormatMPEG4AAC) {
        platform::AudioSampleBuffer sample;
        // The payload is filled with 0x5A so tests can tell it apart from the zero bytes of the
        // silent frame and from the ADTS header.
        sample.dataBuffer = std::make_shared<Bytes>(payload, 0x5A);
        sample.presentationTimeNSec = time;
        auto description = std::make_shared<platform::AudioFormatDescription>(
            *platform::AudioFormatDescription::aac(44100, 2, {0x12, 0x10}));
        // Overriding only formatID gives a PCM or unsupported sample that is otherwise the same as
        // an AAC one.
        description->formatID = format;
        sample.formatDescription = description;
        return sample;
    }
};

// Sound off: silent frame k has capture time start + k x 23,219,954 ns and is delivered once
// that time plus one frame duration has passed on the host clock.
TEST_F(AudioManagerTest, SilenceFollowsTheHostClockFrameByFrame) {
    auto manager = makeManager(true);
    manager->startAudioAtTime(start);
    queue->runUntilIdle();
    // Frame 0 is due only one frame after its capture time, so nothing has been sent at the start
    // itself.
    EXPECT_TRUE(session->muxer->chunks.empty());

    // One nanosecond short of the first due time, then exactly on it: this checks the boundary.
    queue->advance(std::chrono::nanoseconds(kFrame - 1));
    EXPECT_TRUE(session->muxer->chunks.empty());
    queue->advance(std::chrono::nanoseconds(1));
    ASSERT_EQ(session->muxer->chunks.size(), 1u);

    queue->advance(std::chrono::nanoseconds(9 * kFrame));
    ASSERT_EQ(session->muxer->chunks.size(), 10u);
    const auto& silent = AudioManager::silentAACFrame();
    for (size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        const auto& c = session->muxer->chunks[k];
        EXPECT_EQ(c.captureTime, start + k * kFrame);
        // PTS is the capture time minus startPlaybackTime, which is start here.
        EXPECT_EQ(c.pts, k * kFrame);
        EXPECT_EQ(c.data, Bytes(silent.begin(), silent.end())) << "no second header";
        EXPECT_EQ(c.description->magicCookie, manager->silentAudioFormatDescription()->magicCookie);
    }
}

// A late run delivers every frame it missed, with their own times, and then stays on grid.
TEST_F(AudioManagerTest, LateSilenceRunCatchesUp) {
    auto manager = makeManager(true);
    manager->startAudioAtTime(start);
    queue->runUntilIdle();
    // This moves only the clock and runs no task, so the pending run becomes late. At 5.5 frames,
    // frames 0 to 4 are due, because (k + 1) frames must be 5.5 or less.
    queue->manualClock().advance(std::chrono::nanoseconds(5 * kFrame + kFrame / 2));
    queue->runUntilIdle();  // the run due at start + 1 frame comes 4.5 frames late
    ASSERT_EQ(session->muxer->chunks.size(), 5u);
    // Frame 5 is due at 6 frames, half a frame minus one nanosecond later, so it waits for the
    // next nanosecond.
    queue->advance(std::chrono::nanoseconds(kFrame / 2 - 1));
    EXPECT_EQ(session->muxer->chunks.size(), 5u);
    queue->advance(std::chrono::nanoseconds(1));
    ASSERT_EQ(session->muxer->chunks.size(), 6u);
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(session->muxer->chunks[k].captureTime, start + k * kFrame);
}

TEST_F(AudioManagerTest, NothingAfterStop) {
    auto manager = makeManager(true);
    manager->startAudioAtTime(start);
    queue->advance(std::chrono::nanoseconds(3 * kFrame));
    ASSERT_EQ(session->muxer->chunks.size(), 3u);
    // After three frames, chunks 0 to 2 have been sent.
    manager->stopOperation();
    queue->advance(std::chrono::nanoseconds(10 * kFrame));
    EXPECT_EQ(session->muxer->chunks.size(), 3u);
    EXPECT_EQ(queue->pendingCount(), 0u) << "the generator ended";

    // A captured-mode manager stopped before any sample arrives also drops it. The count stays at
    // the first manager's 3 because both managers share the session's muxer.
    auto captured = makeManager(false);
    captured->stopOperation();
    captured->deliverAudioSample(aacSample(start + kFrame));
    queue->runUntilIdle();
    EXPECT_EQ(session->muxer->chunks.size(), 3u);
}

TEST_F(AudioManagerTest, CapturedAACGetsItsADTSHeader) {
    auto manager = makeManager(false);
    manager->deliverAudioSample(aacSample(start + 2 * kFrame, 361));
    queue->runUntilIdle();
    ASSERT_EQ(session->muxer->chunks.size(), 1u);
    const auto& c = session->muxer->chunks[0];
    // 361 payload bytes plus the 7-byte header.
    ASSERT_EQ(c.data.size(), 368u);
    EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + 7), (Bytes{0xFF, 0xF9, 0x50, 0x80, 0x2E, 0x1F, 0xFC}));
    EXPECT_EQ(Bytes(c.data.begin() + 7, c.data.end()), Bytes(361, 0x5A));
    EXPECT_EQ(c.captureTime, start + 2 * kFrame);
    EXPECT_EQ(c.pts, 2 * kFrame);
}

struct IntakeCase {
    const char* name;
    bool silentManager;
    platform::AudioSampleBuffer sample;
};

// Samples the intake refuses: none reaches a packager.
TEST_F(AudioManagerTest, IntakeDropsWhatItCannotPassOn) {
    // Each bad sample is a valid one with a single field broken, so only that field can cause the
    // drop.
    platform::AudioSampleBuffer noBlock = aacSample(start + kFrame);
    noBlock.dataBuffer = nullptr;
    platform::AudioSampleBuffer emptyBlock = aacSample(start + kFrame, 0);
    platform::AudioSampleBuffer notReady = aacSample(start + kFrame);
    notReady.dataIsReady = false;
    platform::AudioSampleBuffer invalid = aacSample(start + kFrame);
    invalid.isValid = false;
    const IntakeCase cases[] = {
        {"any sample while generating silence", true, aacSample(start + kFrame)},
        {"PCM in the AAC mode", false, aacSample(start + kFrame, 4096, platform::kAudioFormatLinearPCM)},
        {"unsupported format", false, aacSample(start + kFrame, 100, 0x6D703320)},
        {"no data block", false, noBlock},
        {"empty data", false, emptyBlock},
        {"data not ready", false, notReady},
        {"invalid buffer", false, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session and its muxer are kept across cases, so each case clears the earlier chunks
        // first.
        session->muxer->chunks.clear();
        auto manager = makeManager(c.silentManager);
        manager->deliverAudioSample(c.sample);
        queue->runUntilIdle();
        EXPECT_TRUE(session->muxer->chunks.empty());
    }
}

struct DeliveryCase {
    const char* name;
    uint64_t captureOffset;       // from startPlaybackTime
    uint64_t accumulated;         // playbackAccelerationAccumulatedTime
    uint64_t skipFrom, skipTill;  // offsets; 0, 0: no window
    bool muxer, tsEncoder, framePump;
    const char* expected;  // "muxer", "ts" or "" with the PTS below
    uint64_t pts;
};

// PTS is the capture offset minus the accumulated acceleration time: 4000 minus 1000 gives 3000.
// Offsets below the accumulated time are dropped, and an offset equal to it gives PTS 0. The skip
// window drops frames at both of its ends, so 2000 and 3000 go and 3001 passes.
TEST_F(AudioManagerTest, DeliveryRulesForTimingWindowsAndPackagers) {
    const DeliveryCase cases[] = {
        {"on the stream", 5000, 0, 0, 0, true, false, true, "muxer", 5000},
        {"exactly at the start: PTS 0", 0, 0, 0, 0, true, false, true, "muxer", 0},
        {"before the catch-up point of acceleration", 900, 1000, 0, 0, true, false, true, "", 0},
        {"at the catch-up point", 1000, 1000, 0, 0, true, false, true, "muxer", 0},
        {"after acceleration", 4000, 1000, 0, 0, true, false, true, "muxer", 3000},
        {"on the skip window's start", 2000, 0, 2000, 3000, true, false, true, "", 0},
        {"on the skip window's end", 3000, 0, 2000, 3000, true, false, true, "", 0},
        {"just after the skip window", 3001, 0, 2000, 3000, true, false, true, "muxer", 3001},
        {"muxer preferred over the TS packager", 10, 0, 0, 0, true, true, true, "muxer", 10},
        {"TS packager without a muxer", 10, 0, 0, 0, false, true, true, "ts", 10},
        {"no packager", 10, 0, 0, 0, false, false, true, "", 0},
        {"no frame pump", 10, 0, 0, 0, true, false, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, because the manager reads the outputs only when it is made.
        session = std::make_shared<FakeSession>();
        session->hasMuxer = c.muxer;
        session->hasTSEncoder = c.tsEncoder;
        session->hasFramePump = c.framePump;
        session->clock->playbackAccelerationAccumulatedTime = c.accumulated;
        auto manager = makeManager(false);
        // A window of 0, 0 means no skip is set.
        if (c.skipFrom || c.skipTill) manager->skipAudioFromTime(start + c.skipFrom, start + c.skipTill);
        manager->deliverAudioSample(aacSample(start + c.captureOffset));
        queue->runUntilIdle();
        const std::string expected = c.expected;
        EXPECT_EQ(session->muxer->chunks.size(), expected == "muxer" ? 1u : 0u);
        EXPECT_EQ(session->tsEncoder->chunks.size(), expected == "ts" ? 1u : 0u);
        // The PTS is checked on whichever sink was expected to receive the chunk.
        const auto& got = expected == "ts" ? session->tsEncoder->chunks : session->muxer->chunks;
        if (!got.empty()) {
            EXPECT_EQ(got[0].pts, c.pts);
        }
    }
}

TEST_F(AudioManagerTest, NoFrameBeforeTheFirstVideoFrame) {
    auto manager = makeManager(false);
    // Set after the manager is made and seen through the shared clock. Zero stands for no video
    // frame yet, so the sample at start is dropped.
    session->clock->startPlaybackTime = 0;
    manager->deliverAudioSample(aacSample(start));
    queue->runUntilIdle();
    EXPECT_TRUE(session->muxer->chunks.empty());
}

// Sound on, but the capture delivers nothing: silence from the stream start keeps the
// sound track (and so the muxer's header) going; captured sound takes over when it comes,
// without going back in time.
TEST_F(AudioManagerTest, CapturedModeFallsBackToSilenceWhileNothingArrives) {
    auto manager = makeManager(false);
    manager->startAudioAtTime(start);
    queue->runUntilIdle();
    queue->advance(std::chrono::nanoseconds(AudioManager::kCapturedSoundGraceNSec - 1));
    EXPECT_TRUE(session->muxer->chunks.empty()) << "the capture gets its grace period";

    queue->advance(std::chrono::nanoseconds(1));
    const size_t silentFrames = session->muxer->chunks.size();
    // Frame k is sent once (k + 1) frames have passed, so when the grace period ends, the integer
    // part of grace divided by kFrame frames have gone out.
    EXPECT_EQ(silentFrames, AudioManager::kCapturedSoundGraceNSec / kFrame);
    for (size_t k = 0; k < silentFrames; ++k)
        EXPECT_EQ(session->muxer->chunks[k].captureTime, start + k * kFrame);

    // Captured sound starts: a frame inside the silence already sent is dropped, the next
    // one passes, and the silence stops.
    const uint64_t silenceEnd = start + silentFrames * kFrame;
    // This capture time equals the last silent frame's capture time, so it is not later than the
    // silence already sent and is dropped.
    manager->deliverAudioSample(aacSample(silenceEnd - kFrame));
    queue->runUntilIdle();
    EXPECT_EQ(session->muxer->chunks.size(), silentFrames);
    manager->deliverAudioSample(aacSample(silenceEnd + 100));
    queue->runUntilIdle();
    ASSERT_EQ(session->muxer->chunks.size(), silentFrames + 1);
    EXPECT_EQ(session->muxer->chunks.back().data.size(), 368u);
    // A sample arrives every frame, so no silence is inserted and exactly 21 captured chunks
    // follow the silence.
    for (int i = 1; i <= 20; ++i) {
        queue->advance(std::chrono::nanoseconds(kFrame));
        manager->deliverAudioSample(aacSample(silenceEnd + 100 + i * kFrame));
    }
    queue->runUntilIdle();
    EXPECT_EQ(session->muxer->chunks.size(), silentFrames + 21);
    // Capture times must rise strictly across the switch from silence to captured sound.
    for (size_t i = 1; i < session->muxer->chunks.size(); ++i)
        EXPECT_LT(session->muxer->chunks[i - 1].captureTime, session->muxer->chunks[i].captureTime);
}

// The packager may call back into the sound stream while it takes a frame: nothing of the
// manager is locked then, on the silence road or the captured one.
TEST_F(AudioManagerTest, APackagerMayCallBackIntoTheManagerWhileTakingAFrame) {
    auto manager = makeManager(false);
    manager->startAudioAtTime(start);
    // Ten frames past the end of the grace period, so these samples come after all the silence the
    // run sends.
    const uint64_t captured = start + AudioManager::kCapturedSoundGraceNSec + 10 * kFrame;
    int calls = 0;
    session->muxer->onChunk = [&] {
        // Only the first two chunks trigger a call back into the manager, each delivering the next
        // captured frame from inside the sink.
        if (++calls <= 2) manager->deliverAudioSample(aacSample(captured + (calls - 1) * kFrame));
    };
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    // The queue is driven on another thread so that the main thread can detect a deadlock with a
    // timeout.
    std::thread([this, done] {
        queue->runUntilIdle();
        queue->advance(std::chrono::nanoseconds(AudioManager::kCapturedSoundGraceNSec));
        queue->runUntilIdle();
        done->set_value();
    }).detach();
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the manager deadlocked in its packager's call";
        // The detached thread cannot be joined and still uses the fixture, so the test aborts
        // rather than returning.
        std::abort();
    }
    const auto& chunks = session->muxer->chunks;
    const size_t silentFrames = AudioManager::kCapturedSoundGraceNSec / kFrame;
    ASSERT_EQ(chunks.size(), silentFrames + 2);
    EXPECT_EQ(chunks[silentFrames].captureTime, captured);
    EXPECT_EQ(chunks[silentFrames + 1].captureTime, captured + kFrame);
}

TEST_F(AudioManagerTest, CapturedModeSendsNoSilenceWhileSoundArrives) {
    auto manager = makeManager(false);
    manager->startAudioAtTime(start);
    // Each sample is delivered before time moves on, so captured sound keeps arriving within the
    // grace period.
    for (int i = 0; i < 100; ++i) {
        manager->deliverAudioSample(aacSample(start + i * kFrame));
        queue->advance(std::chrono::nanoseconds(kFrame));
    }
    ASSERT_EQ(session->muxer->chunks.size(), 100u);
    // Every chunk is 368 bytes, a captured frame; a silent one would be 261.
    for (const auto& c : session->muxer->chunks) EXPECT_EQ(c.data.size(), 368u);
}

// The frame pump may drop the manager while a silence run, on the manager's own queue, still
// holds it: the manager and its queue must then go away without the queue joining itself.
TEST(AudioManagerLifetime, LastReleaseDuringASilenceRunIsSafe) {
    auto session = std::make_shared<FakeSession>();
    // The system clock is used because this manager runs on a real queue.
    const uint64_t start = platform::Clock::system().nowNanos();
    session->clock->startPlaybackTime = start;
    std::shared_ptr<AudioManager> manager = AudioManager::initWithSilentAudio(true, session->outputs());  // real queue
    std::weak_ptr<AudioManager> watch = manager;
    std::promise<void> released;
    session->muxer->onChunk = [&] {
        // Later chunks find manager empty, so the reference is dropped and the promise is set only
        // once.
        if (!manager) return;
        // Drops the test's only strong reference from inside a delivery on the manager's own
        // queue.
        manager.reset();
        released.set_value();
    };
    manager->startAudioAtTime(start);
    ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Real threads wind down here; wait for them rather than for a timer.
    for (int i = 0; i < 500 && !watch.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(watch.expired());
    // Gives the remaining threads time to finish before the locals that the hook captures by
    // reference go out of scope.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace orv
