#include "app/pipeline/AudioManagerPCM.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/pipeline/AudioManager.h"
#include "app/pipeline/PCMDataBuffer.h"
#include "fakes/LogCapture.h"
#include "fakes/MuxerTestFeed.h"
#include "fakes/PeerAvailability.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using platform::Bytes;
using namespace std::chrono_literals;

constexpr uint64_t kPacket = AudioManagerPCM::kAacEncoderInputBufferSize;
// 1,024 stereo frames at 44,100 Hz, truncated.
constexpr uint64_t kPacketNSec = 23'219'954;

uint64_t dur(uint64_t bytes) { return AudioManagerPCM::durationNSecRepresentedByBytes(bytes, 2, 44100); }

Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// The modes on their own, with every hand-off recorded: scheduled steps wait until the test
// runs them, delivered AAC frames are kept with their capture times.
class PCMModesTest : public ::testing::Test {
protected:
    struct Frame {
        Bytes aac;
        uint64_t t;
    };

    std::unique_ptr<AudioManagerPCM> make(AudioManagerMode mode) {
        AudioManagerPCM::Host host;
        host.queue = &queue;
        host.schedule = [this](uint64_t delay, std::function<void(AudioManagerPCM&)> step) {
            scheduled.push_back({delay, std::move(step)});
        };
        host.deliver = [this](const uint8_t* data, size_t size, uint64_t t,
                              std::shared_ptr<const platform::AudioFormatDescription> description) {
            frames.push_back({Bytes(data, data + size), t});
            lastDescription = std::move(description);
        };
        host.terminating = [this] { return terminating; };
        host.streamStarted = [this] { return started; };
        host.log = [this](const std::string& message) { logs.push_back(message); };
        auto pcm = std::make_unique<AudioManagerPCM>(mode, 2, 44100, std::move(host));
        EXPECT_TRUE(pcm->setupPcmToAacEncoder());
        return pcm;
    }
    // Runs the steps scheduled so far (not those they schedule); answers their delays.
    std::vector<uint64_t> runScheduled(AudioManagerPCM& pcm) {
        auto steps = std::move(scheduled);
        scheduled.clear();
        std::vector<uint64_t> delays;
        for (auto& [delay, step] : steps) {
            delays.push_back(delay);
            step(pcm);
        }
        return delays;
    }
    // The encoder's first frame is its priming and it holds the last packets back: n packets
    // in give n - 1 frames out, stamped from one packet before the first.
    void expectContiguous(size_t from = 0) {
        for (size_t i = from + 1; i < frames.size(); ++i) {
            const int64_t step = int64_t(frames[i].t - frames[i - 1].t);
            EXPECT_NEAR(step, int64_t(kPacketNSec), 1) << "frame " << i;
        }
    }
    bool logged(const std::string& needle) const {
        for (const auto& l : logs)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

    platform::ManualRunLoop queue;
    std::vector<std::pair<uint64_t, std::function<void(AudioManagerPCM&)>>> scheduled;
    std::vector<Frame> frames;
    std::shared_ptr<const platform::AudioFormatDescription> lastDescription;
    std::vector<std::string> logs;
    bool terminating = false;
    bool started = true;
    const uint64_t t0 = queue.clock().nowNanos();
};

TEST(PCMDataBufferTest, ZeroFilledAndTimedByItsData) {
    PCMDataBuffer empty(5000, 2);
    EXPECT_EQ(empty.maxSize(), 2u * 819'200);
    EXPECT_EQ(empty.startCaptureTime(), 5000u);
    EXPECT_EQ(empty.endCaptureTime(), 5000u);
    EXPECT_EQ(std::count(empty.data(), empty.data() + empty.maxSize(), 0), std::ptrdiff_t(empty.maxSize()));

    const Bytes data = pattern(4096, 3);
    PCMDataBuffer filled(5000, 44100, 2, data.data(), data.size());
    EXPECT_EQ(Bytes(filled.data(), filled.data() + 4096), data);
    EXPECT_EQ(filled.data()[4096], 0);
    EXPECT_EQ(filled.endCaptureTime(), 5000 + kPacketNSec);

    const Bytes tooMuch(3 * 819'200, 1);
    PCMDataBuffer cut(0, 44100, 2, tooMuch.data(), tooMuch.size());
    EXPECT_EQ(cut.endCaptureTime(), dur(2 * 819'200));
}

TEST(AudioManagerPCMDurations, BytesAndTimes) {
    EXPECT_EQ(dur(4096), kPacketNSec);
    EXPECT_EQ(dur(0), 0u);
    EXPECT_EQ(AudioManagerPCM::durationNSecRepresentedByBytes(4096, 1, 44100), 46'439'909u);
    EXPECT_EQ(AudioManagerPCM::bytesForDuration(500'000'000, 2, 44100), 88'200u);
    EXPECT_EQ(AudioManagerPCM::bytesForDuration(kPacketNSec, 2, 44100), 4092u) << "whole frames only";
}

// Mode 2: whatever the sizes of the pieces, 4,096-byte packets go to the encoder on one
// time line and the rest waits for the next piece.
TEST_F(PCMModesTest, DirectModeCutsPacketsAndKeepsTheLeftover) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_DIRECT);
    struct Step {
        size_t bytes;
        uint64_t at;        // capture time of the piece
        size_t leftover;    // bytes waiting afterwards
        uint64_t next;      // capture time of the next byte expected
        size_t packetsIn;   // packets converted so far
    };
    const Step steps[] = {
        {1000, t0, 1000, t0, 0},
        {5000, t0 + dur(1000), 1904, t0 + kPacketNSec, 1},
        {2192, t0 + dur(6000), 0, t0 + dur(6000) - dur(1904) + kPacketNSec, 2},
        {3 * 4096 + 10, t0 + dur(8192), 10, t0 + dur(8192) + 3 * kPacketNSec, 5},
        {4086, t0 + dur(8192 + 3 * 4096 + 10), 0, t0 + dur(8192 + 3 * 4096 + 10) - dur(10) + kPacketNSec, 6},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.bytes);
        pcm->encodeAndDeliverPCMData(pattern(s.bytes, uint8_t(s.bytes)), s.at);
        EXPECT_EQ(pcm->leftoverPCMBytes().size(), s.leftover);
        EXPECT_EQ(pcm->nextPCMDirectCaptureTimeNSec(), s.next);
        EXPECT_EQ(frames.size(), s.packetsIn - 1 + (s.packetsIn == 0));
    }
    expectContiguous();
    // The first frame is the encoder's priming, one packet before the sound.
    ASSERT_FALSE(frames.empty());
    EXPECT_NEAR(int64_t(frames[0].t), int64_t(t0 - kPacketNSec), 1);
    EXPECT_EQ(lastDescription, pcm->pcmToAacConverterFormatDescription());
    EXPECT_EQ(lastDescription->magicCookie.size(), 39u);
}

TEST_F(PCMModesTest, DirectModeSilenceFillsTheGapsOnly) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_DIRECT);
    pcm->startPCMDirectSilentAudioGeneration();
    // The first run comes after 300 ms; with no sound yet the gap starts now: nothing to fill.
    EXPECT_EQ(runScheduled(*pcm), std::vector<uint64_t>{300'000'000});
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(pcm->nextPCMDirectCaptureTimeNSec(), t0);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, 300'000'000u) << "runs again every 300 ms";

    queue.manualClock().advance(300ms);
    runScheduled(*pcm);
    // 300 ms is 13,230 frames: 12 whole packets of silence.
    EXPECT_EQ(pcm->nextPCMDirectCaptureTimeNSec(), t0 + 12 * kPacketNSec);
    EXPECT_EQ(frames.size(), 11u);

    // Sound arrives and leaves bytes short of a packet; the next silence starts with them.
    pcm->encodeAndDeliverPCMData(pattern(4096 + 100, 9), t0 + 12 * kPacketNSec);
    ASSERT_EQ(pcm->leftoverPCMBytes().size(), 100u);
    queue.manualClock().set(platform::Clock::time_point(std::chrono::nanoseconds(t0 + 13 * kPacketNSec + 300'000'000)));
    runScheduled(*pcm);
    EXPECT_TRUE(pcm->leftoverPCMBytes().empty());
    EXPECT_EQ(pcm->nextPCMDirectCaptureTimeNSec(), t0 + 13 * kPacketNSec + 12 * kPacketNSec);
    expectContiguous();

    pcm->stopPCMDirectSilentAudioGeneration();
    queue.manualClock().advance(1s);
    const size_t before = frames.size();
    EXPECT_EQ(runScheduled(*pcm).size(), 1u);
    EXPECT_EQ(frames.size(), before);
    EXPECT_TRUE(scheduled.empty()) << "a stopped generator ends";
}

TEST_F(PCMModesTest, BufferedModeStartsWithSilenceAndKeepsUpWithTheClock) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_BUFFERED);
    pcm->startBuffering(t0);
    // Half a second of start-up silence is queued at once: 86,016 bytes (21 packets) and
    // 2,184 bytes carried into the next buffer.
    EXPECT_EQ(pcm->queuedPCMDataBuffers(), 1u);
    ASSERT_NE(pcm->currentPCMDataBuffer(), nullptr);
    EXPECT_EQ(pcm->currentPCMDataBuffer()->startCaptureTime(), t0 + dur(86'016));
    EXPECT_EQ(pcm->currentPCMDataBuffer()->endCaptureTime(), t0 + dur(86'016) + dur(2184));
    EXPECT_EQ(runScheduled(*pcm), (std::vector<uint64_t>{0, 500'000'000}));
    EXPECT_EQ(frames.size(), 20u);

    // Each time-out check delivers what is older than the lag, as silence when nothing came.
    for (int i = 1; i <= 4; ++i) {
        queue.manualClock().advance(500ms);
        runScheduled(*pcm);  // the check
        runScheduled(*pcm);  // its conversion
    }
    // Covered up to now - 0.5 s = t0 + 1.5 s, in whole packets.
    const uint64_t covered = pcm->currentPCMDataBuffer()->startCaptureTime() - t0;
    EXPECT_LE(covered, 1'500'000'000u);
    EXPECT_GT(covered, 1'500'000'000u - kPacketNSec);
    expectContiguous();
    EXPECT_NEAR(int64_t(frames.back().t - t0), int64_t(covered - 3 * kPacketNSec), 2);
}

TEST_F(PCMModesTest, BufferedModeWritesSoundAtItsTime) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_BUFFERED);
    pcm->startBuffering(t0);
    runScheduled(*pcm);
    const uint64_t start = pcm->currentPCMDataBuffer()->startCaptureTime();

    queue.manualClock().set(platform::Clock::time_point(std::chrono::nanoseconds(start + 100'000'000)));
    const Bytes sound = pattern(5000, 1);
    pcm->enqueuePCMData(sound, 0, {});
    // Written at the offset of "now" (4,410 frames in) and queued up to its end; the bytes
    // short of a packet start the next buffer.
    const uint64_t offset = AudioManagerPCM::bytesForDuration(100'000'000, 2, 44100);
    const uint64_t end = offset + sound.size();
    const uint64_t tail = end % kPacket;
    EXPECT_EQ(pcm->queuedPCMDataBuffers(), 1u);
    ASSERT_NE(pcm->currentPCMDataBuffer(), nullptr);
    EXPECT_EQ(Bytes(pcm->currentPCMDataBuffer()->data(), pcm->currentPCMDataBuffer()->data() + tail),
              Bytes(sound.end() - std::ptrdiff_t(tail), sound.end()));
    EXPECT_EQ(pcm->currentPCMDataBuffer()->startCaptureTime(), start + dur(end - tail));

    // Sound from before the buffer's start is cut; all of it when nothing is left.
    const uint64_t bufferStart = pcm->currentPCMDataBuffer()->startCaptureTime();
    queue.manualClock().set(platform::Clock::time_point(std::chrono::nanoseconds(bufferStart - dur(4096))));
    pcm->enqueuePCMData(pattern(4096, 2), 0, {});
    EXPECT_EQ(pcm->queuedPCMDataBuffers(), 1u);
    EXPECT_EQ(pcm->currentPCMDataBuffer()->startCaptureTime(), bufferStart);

    // Nothing is taken before the stream has started.
    started = false;
    queue.manualClock().set(platform::Clock::time_point(std::chrono::nanoseconds(bufferStart + 200'000'000)));
    pcm->enqueuePCMData(pattern(8192, 2), 0, {});
    EXPECT_EQ(pcm->queuedPCMDataBuffers(), 1u);
}

// A buffer's packets are counted from its duration, which is truncated to whole
// nanoseconds: counting whole frames again would drop the last packet.
TEST_F(PCMModesTest, BufferedModeConvertsEveryQueuedPacket) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_BUFFERED);
    pcm->startBuffering(t0);
    runScheduled(*pcm);
    const size_t before = frames.size();
    const struct {
        uint64_t bytes;
        size_t packets;
    } cases[] = {{8192, 2}, {4096 * 7 + 100, 7}, {4095, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const size_t had = frames.size();
        pcm->enqueueCurrentPCMDataBufferOfByteSize(c.bytes);
        pcm->deliverPCMDataBuffersQueue();
        EXPECT_EQ(frames.size() - had, c.packets);
    }
    EXPECT_GT(frames.size(), before);
    expectContiguous();
}

TEST_F(PCMModesTest, BufferedModeOverflowKeepsWhatFits) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_BUFFERED);
    pcm->startBuffering(t0);
    runScheduled(*pcm);
    const uint64_t start = pcm->currentPCMDataBuffer()->startCaptureTime();
    const uint64_t capacity = pcm->currentPCMDataBuffer()->maxSize();
    // No check ran for longer than a buffer holds: the buffer goes out whole and the sound
    // lands at its time in the next one.
    const uint64_t late = dur(capacity) + 200'000'000;
    queue.manualClock().set(platform::Clock::time_point(std::chrono::nanoseconds(start + late)));
    const Bytes sound = pattern(4096, 5);
    pcm->enqueuePCMData(sound, 0, {});
    EXPECT_TRUE(logged("Insufficient space in the current pcmDataBuffer. Deliver this buffer and create a new one."));
    EXPECT_TRUE(logged(fmt::format("WARNING: Cannot deliver {} bytes from the PCM buffer, delivering {}",
                                   AudioManagerPCM::bytesForDuration(late, 2, 44100), capacity)));
    const uint64_t secondStart = start + dur(capacity);
    const uint64_t queued = pcm->queuedPCMDataBuffers();
    EXPECT_EQ(queued, 2u);
    const uint64_t offset = AudioManagerPCM::bytesForDuration(start + late - secondStart, 2, 44100);
    const uint64_t written = offset + sound.size();
    EXPECT_EQ(pcm->currentPCMDataBuffer()->startCaptureTime(), secondStart + dur(written - written % kPacket));
}

TEST_F(PCMModesTest, SkipMovesTheBufferPastTheWindow) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_BUFFERED);
    pcm->startBuffering(t0);
    runScheduled(*pcm);
    queue.manualClock().advance(2s);
    pcm->skipBufferedFromTime(t0 + 1'000'000'000, t0 + 1'800'000'000);
    EXPECT_EQ(pcm->currentPCMDataBuffer()->startCaptureTime(), t0 + 1'800'000'000);
    EXPECT_EQ(pcm->currentPCMDataBuffer()->endCaptureTime(), t0 + 1'800'000'000);
    runScheduled(*pcm);
    // Everything up to the window's start went out first (the encoder holds the last two).
    EXPECT_GT(frames.back().t + 4 * kPacketNSec, t0 + 1'000'000'000);
    EXPECT_LT(frames.back().t, t0 + 1'000'000'000);
}

TEST_F(PCMModesTest, DurationsMustBePositive) {
    auto pcm = make(AudioManagerMode::AMMODE_PCM_BUFFERED);
    EXPECT_FALSE(pcm->setStartupSilenceDuration(0));
    EXPECT_FALSE(pcm->setDeliveryTimeoutSec(-1));
    EXPECT_FALSE(pcm->setDeliveryTimeoutSec(std::nan("")));
    EXPECT_GT(pcm->startupSilenceDuration(), 0);
    EXPECT_GT(pcm->deliveryTimeoutSec(), 0);
    EXPECT_TRUE(pcm->setDeliveryTimeoutSec(0.25));
    EXPECT_EQ(pcm->deliveryTimeoutSec(), 0.25);
}

// ---- through AudioManager ----

struct Chunk {
    Bytes data;
    uint64_t captureTime;
    uint64_t pts;
};

class RecordingSink : public AudioChunkSink {
public:
    std::vector<Chunk> chunks;
    void pushAudioDataChunk(Bytes aac, uint64_t captureTime, uint64_t pts,
                            std::shared_ptr<const platform::AudioFormatDescription>) override {
        chunks.push_back({std::move(aac), captureTime, pts});
    }
};

// A session whose stream has started: a muxer and the pump's clock.
class StartedSession {
public:
    std::shared_ptr<RecordingSink> muxer = std::make_shared<RecordingSink>();
    std::shared_ptr<StreamClock> clock = std::make_shared<StreamClock>();
    AudioManager::Outputs outputs() const { return {muxer, clock}; }
};

platform::AudioSampleBuffer pcmSample(const Bytes& data, uint64_t time, uint32_t channels = 2, double rate = 44100) {
    platform::AudioSampleBuffer sample;
    sample.dataBuffer = std::make_shared<Bytes>(data);
    sample.presentationTimeNSec = time;
    auto d = std::make_shared<platform::AudioFormatDescription>();
    d->formatID = platform::kAudioFormatLinearPCM;
    d->sampleRate = rate;
    d->channelsPerFrame = channels;
    d->bitsPerChannel = 16;
    d->bytesPerFrame = d->bytesPerPacket = channels * 2;
    d->framesPerPacket = 1;
    sample.formatDescription = d;
    return sample;
}

// A 440 Hz tone, so the decoder has real sound to chew on.
Bytes tone(size_t frames, size_t firstFrame) {
    Bytes out(frames * 4);
    for (size_t i = 0; i < frames; ++i) {
        const auto v = int16_t(8000 * std::sin(2 * M_PI * 440 * double(firstFrame + i) / 44100));
        for (int ch = 0; ch < 2; ++ch) {
            out[i * 4 + ch * 2] = uint8_t(v & 0xFF);
            out[i * 4 + ch * 2 + 1] = uint8_t((v >> 8) & 0xFF);
        }
    }
    return out;
}

TEST(AudioManagerPCMModes, DirectModeProducesDecodableAACWithADTSHeaders) {
    auto queue = std::make_shared<platform::ManualRunLoop>();
    auto session = std::make_shared<StartedSession>();
    const uint64_t start = queue->clock().nowNanos();
    session->clock->startPlaybackTime = start - 1'000'000'000;
    auto manager = AudioManager::initWithMode(AudioManagerMode::AMMODE_PCM_DIRECT, session->outputs(), queue);
    ASSERT_EQ(manager->mode(), AudioManagerMode::AMMODE_PCM_DIRECT);

    // One second of sound in pieces of 10 ms (441 frames), as a capture hands it over.
    size_t frame = 0;
    for (int i = 0; i < 100; ++i) {
        manager->deliverAudioSample(pcmSample(tone(441, frame), start + frame * 1'000'000'000ull / 44100));
        frame += 441;
    }
    queue->runUntilIdle();
    const auto& chunks = session->muxer->chunks;
    // 44,100 frames make 43 packets: 42 frames out, the priming one first.
    ASSERT_EQ(chunks.size(), 42u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        ASSERT_GE(chunks[i].data.size(), 7u);
        EXPECT_EQ(chunks[i].data[0], 0xFF);
        EXPECT_EQ(chunks[i].data[1], 0xF9);
        const size_t length = (size_t(chunks[i].data[3] & 3) << 11) | (size_t(chunks[i].data[4]) << 3) |
                              (chunks[i].data[5] >> 5);
        EXPECT_EQ(length, chunks[i].data.size());
        EXPECT_EQ(chunks[i].pts, chunks[i].captureTime - session->clock->startPlaybackTime);
        if (i) {
            EXPECT_NEAR(int64_t(chunks[i].captureTime - chunks[i - 1].captureTime), int64_t(kPacketNSec), 1);
        }
    }

    const char* home = getenv("ORVANELLE_HOME");
    const std::string path = std::string(home ? home : "/tmp") + "/pcm-direct.aac";
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& c : chunks) out.write(reinterpret_cast<const char*>(c.data.data()), std::streamsize(c.data.size()));
    }
    int status = 0;
    const std::string probe = fakes::runCommand(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,profile,sample_rate,channels,nb_read_frames "
        "-of default=noprint_wrappers=1 '" + path + "'",
        &status);
    if (status != 0 && !fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffprobe is not available: " + probe);
    EXPECT_EQ(status, 0);
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=44100\nchannels=2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(chunks.size())), std::string::npos) << probe;
    const std::string errors = fakes::runCommand("ffmpeg -v error -i '" + path + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

TEST(AudioManagerPCMModes, IntakeRefusesOtherFormatsAndStopsOnStop) {
    auto queue = std::make_shared<platform::ManualRunLoop>();
    auto session = std::make_shared<StartedSession>();
    const uint64_t start = queue->clock().nowNanos();
    session->clock->startPlaybackTime = start - 1'000'000'000;
    fakes::LogCapture log;
    auto manager = AudioManager::initWithMode(AudioManagerMode::AMMODE_PCM_DIRECT, session->outputs(), queue);

    manager->deliverAudioSample(pcmSample(Bytes(8192, 0), start, 1));
    manager->deliverAudioSample(pcmSample(Bytes(8192, 0), start, 2, 48000));
    queue->runUntilIdle();
    EXPECT_TRUE(session->muxer->chunks.empty());
    EXPECT_EQ(log.count("cannot be converted to 2 channels at 44100 Hz. Dropping data."), 2u) << log.text();

    // A torn last frame is left out rather than shifting what follows.
    manager->deliverAudioSample(pcmSample(Bytes(4096 * 3 + 2, 0), start));
    queue->runUntilIdle();
    EXPECT_EQ(manager->pcmModes()->leftoverPCMBytes().size(), 0u);

    manager->stopOperation();
    manager->deliverAudioSample(pcmSample(Bytes(4096 * 4, 0), start + 100'000'000));
    queue->runUntilIdle();
    EXPECT_EQ(session->muxer->chunks.size(), 2u) << "three packets in before the stop, none after";
    EXPECT_EQ(manager->pcmModes()->pcmToAacConverterFormatDescription(), nullptr) << "converter released";
}

TEST(AudioManagerPCMModes, SilenceGenerationIsForTheDirectModeOnly) {
    auto queue = std::make_shared<platform::ManualRunLoop>();
    auto session = std::make_shared<StartedSession>();
    fakes::LogCapture log;
    for (auto mode : {AudioManagerMode::AMMODE_DEFAULT, AudioManagerMode::AMMODE_PCM_BUFFERED}) {
        auto manager = AudioManager::initWithMode(mode, session->outputs(), queue);
        manager->startPCMDirectSilentAudioGeneration();
        manager->stopPCMDirectSilentAudioGeneration();
        queue->runUntilIdle();
        EXPECT_TRUE(log.contains(fmt::format("WARNING: -[AudioManager startPCMDirectSilentAudioGeneration] requires "
                                             "the mode AMMODE_PCM_DIRECT, but is used in mode {},",
                                             int(mode))));
        EXPECT_TRUE(log.contains(fmt::format("WARNING: -[AudioManager stopPCMDirectSilentAudioGeneration] requires "
                                             "the mode AMMODE_PCM_DIRECT, but is used in mode {},",
                                             int(mode))));
    }
    EXPECT_EQ(AudioManager::initWithMode(AudioManagerMode::AMMODE_DEFAULT, session->outputs(), queue)->pcmModes(), nullptr);
}

TEST(AudioManagerPCMModes, BufferedModeSendsSilenceFromTheStart) {
    auto queue = std::make_shared<platform::ManualRunLoop>();
    auto session = std::make_shared<StartedSession>();
    const uint64_t start = queue->clock().nowNanos();
    session->clock->startPlaybackTime = start;
    auto manager = AudioManager::initWithMode(AudioManagerMode::AMMODE_PCM_BUFFERED, session->outputs(), queue);
    manager->startAudioAtTime(start);
    queue->runUntilIdle();
    queue->advance(2s);
    const auto& chunks = session->muxer->chunks;
    // The priming frame lies before the start and is not sent; then contiguous silence up
    // to the delivery lag.
    ASSERT_GT(chunks.size(), 40u);
    EXPECT_EQ(chunks.front().pts, 0u);
    for (size_t i = 1; i < chunks.size(); ++i)
        EXPECT_NEAR(int64_t(chunks[i].captureTime - chunks[i - 1].captureTime), int64_t(kPacketNSec), 1);
    EXPECT_LE(chunks.back().captureTime, start + 1'500'000'000);
    manager->stopOperation();
    const size_t before = chunks.size();
    queue->advance(2s);
    EXPECT_EQ(chunks.size(), before);
}

}  // namespace
}  // namespace orv
