#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/EsdsReader.h"
#include "fakes/ScratchPulseServer.h"
#include "fakes/WaitUntil.h"
#include "platform/AacEncoder.h"
#include "platform/AudioCaptureSession.h"
#include "platform/SerialQueue.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 44100;
constexpr uint64_t kPacketNanos = 23'219'954;  // 1,024 samples

std::vector<int16_t> tone(double seconds, double hz = 1000, double amplitude = 0.5) {
    const size_t frames = size_t(seconds * kRate);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const auto v = int16_t(amplitude * 32767 * std::sin(2 * M_PI * hz * double(i) / kRate));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    return pcm;
}

// Decodes AAC access units with FFmpeg and answers the RMS level of the sound.
double decodedLevel(const std::vector<AudioSampleBuffer>& samples) {
    if (samples.empty()) return 0;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The decoder configuration travels in the format's elementary-stream descriptor.
    const auto asc =
        fakes::audioSpecificConfigFromESDS(samples.front().formatDescription->magicCookie).value_or(Bytes{});
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(asc.begin(), asc.end(), ctx->extradata);
    ctx->extradata_size = int(asc.size());
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double sum = 0;
    size_t count = 0;
    for (const auto& s : samples) {
        av_new_packet(pkt, int(s.dataBuffer->size()));
        std::copy(s.dataBuffer->begin(), s.dataBuffer->end(), pkt->data);
        if (avcodec_send_packet(ctx, pkt) == 0) {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                const auto* left = reinterpret_cast<const float*>(frame->data[0]);
                for (int i = 0; i < frame->nb_samples; ++i) sum += double(left[i]) * left[i];
                count += size_t(frame->nb_samples);
            }
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return count ? std::sqrt(sum / double(count)) : 0;
}

TEST(AacEncoderTest, StampsEvenlySpacedPacketsThroughJitterAndResyncsAfterAGap) {
    std::vector<AudioSampleBuffer> out;
    auto encoder =
        AacEncoder::create(kRate, 2, 128000, [&](AudioSampleBuffer s) { out.push_back(std::move(s)); });
    ASSERT_TRUE(encoder);
    // AAC LC, 44,100 Hz, stereo.
    EXPECT_EQ(encoder->audioSpecificConfig(), (std::vector<uint8_t>{0x12, 0x10}));

    const uint64_t base = 5'000'000'000;
    const auto pcm = tone(1.0);
    const size_t chunk = 441;  // 10 ms
    for (size_t i = 0; i * chunk < pcm.size() / 2; ++i) {
        const uint64_t jitter = (i % 2) ? 3'000'000 : 0;  // reads come a little late every other time
        encoder->encode(pcm.data() + i * chunk * 2, std::min(chunk, pcm.size() / 2 - i * chunk),
                        base + i * 10'000'000 + jitter);
    }
    ASSERT_GE(out.size(), 40u);
    for (size_t i = 1; i < out.size(); ++i) {
        const int64_t step = int64_t(out[i].presentationTimeNSec - out[i - 1].presentationTimeNSec);
        EXPECT_NEAR(double(step), double(kPacketNanos), 2.0) << "packet " << i;
    }
    // The encoder's priming puts the first packet one packet before the first sample.
    EXPECT_NEAR(double(int64_t(out[0].presentationTimeNSec - base)), -double(kPacketNanos), 2.0);
    ASSERT_TRUE(out[0].formatDescription);
    EXPECT_EQ(out[0].formatDescription->formatID, kAudioFormatMPEG4AAC);
    // One description for the whole stream.
    EXPECT_EQ(out.back().formatDescription, out[0].formatDescription);
    EXPECT_GT(decodedLevel(out), 0.2);

    // Sound that resumes after a 500 ms hole keeps its own time.
    const size_t before = out.size();
    const uint64_t resumed = base + 1'500'000'000;
    const auto more = tone(0.5);
    encoder->encode(more.data(), more.size() / 2, resumed);
    ASSERT_GT(out.size(), before + 5);
    const int64_t jump = int64_t(out[before + 3].presentationTimeNSec - out[before + 2].presentationTimeNSec);
    EXPECT_NEAR(double(jump), double(kPacketNanos), 2.0);
    const int64_t offset = int64_t(out.back().presentationTimeNSec) - int64_t(resumed);
    EXPECT_GT(offset, 0);
    EXPECT_LT(offset, 500'000'000);
}

// Collects the sample buffers a session hands out.
struct SampleSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AudioSampleBuffer> samples;

    AudioCaptureSession::SampleHandler handler() {
        return [this](const AudioSampleBuffer& s) {
            std::lock_guard lock(mutex);
            samples.push_back(s);
            changed.notify_all();
        };
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return samples.size() >= count; });
    }
    std::vector<AudioSampleBuffer> copy() {
        std::lock_guard lock(mutex);
        return samples;
    }
};

class AudioCaptureSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("ORVANELLE_HOME");
        ASSERT_TRUE(home);
        pulse_ =
            fakes::ScratchPulseServer::start(std::filesystem::path(home) / "pulse", "orv_capture_test");
        ASSERT_TRUE(pulse_) << "the private PulseAudio daemon did not start";
    }
    std::unique_ptr<fakes::ScratchPulseServer> pulse_;
};

TEST_F(AudioCaptureSessionTest, RecordsTheMonitorAsTimedAAC) {
    SerialQueue queue("test sound capture");
    SampleSink sink;
    AudioCaptureSession session(Clock::system(), pulse_->server());
    ASSERT_TRUE(session.addInput("orv_capture_test.monitor"));
    ASSERT_TRUE(session.addOutput({}, queue, sink.handler()));
    ASSERT_TRUE(session.startRunning());
    const uint64_t started = Clock::system().nowNanos();
    pulse_->play("orv_capture_test", tone(2.0));

    ASSERT_TRUE(sink.waitFor(60, fakes::kPatience)) << "got " << sink.copy().size();
    auto samples = sink.copy();
    for (size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(samples[i].presentationTimeNSec, samples[i - 1].presentationTimeNSec);
    }
    // Capture times are host-clock times of this run.
    EXPECT_GT(samples.front().presentationTimeNSec + 1'000'000'000, started);
    EXPECT_LT(samples.back().presentationTimeNSec, Clock::system().nowNanos());
    // What was played is what was captured (not silence).
    EXPECT_GT(decodedLevel(samples), 0.1);

    // After the stop, a second session on the same monitor still hears sound; the first
    // must hear none of it.
    SerialQueue witnessQueue("test sound witness");
    SampleSink witness;
    AudioCaptureSession witnessSession(Clock::system(), pulse_->server());
    ASSERT_TRUE(witnessSession.addInput("orv_capture_test.monitor"));
    ASSERT_TRUE(witnessSession.addOutput({}, witnessQueue, witness.handler()));
    ASSERT_TRUE(witnessSession.startRunning());
    session.stopRunning();
    queue.sync([] {});
    const size_t stoppedAt = sink.copy().size();
    pulse_->play("orv_capture_test", tone(1.0));
    ASSERT_TRUE(witness.waitFor(20, fakes::kPatience)) << "the witness heard " << witness.copy().size();
    witnessSession.stopRunning();
    queue.sync([] {});
    EXPECT_EQ(sink.copy().size(), stoppedAt);
    witnessQueue.sync([] {});
}

// A null sink made just before capture starts (the virtual device's case) delivers its
// first sound promptly, stamped with the host time it was captured at.
TEST_F(AudioCaptureSessionTest, FirstSoundOfAFreshNullSinkArrivesPromptlyAndOnTime) {
    ASSERT_TRUE(pulse_->addNullSink("orv_fresh_sink"));
    SerialQueue queue("test sound capture");
    SampleSink sink;
    AudioCaptureSession session(Clock::system(), pulse_->server());
    ASSERT_TRUE(session.addInput("orv_fresh_sink.monitor"));
    ASSERT_TRUE(session.addOutput({}, queue, sink.handler()));
    const uint64_t started = Clock::system().nowNanos();
    ASSERT_TRUE(session.startRunning());

    // Generous for a loaded machine; the idle sink's own block is 2 s.
    ASSERT_TRUE(sink.waitFor(1, fakes::kPatience));
    const uint64_t arrived = Clock::system().nowNanos();
    const auto first = sink.copy().front();
    EXPECT_LT(double(arrived - started) / 1e6, 800.0) << "ms until the first sound";
    // Its stamp (one packet of encoder priming before the first sample) is the time
    // capture began, not a guess from a stale latency.
    const double offsetMs = (double(int64_t(first.presentationTimeNSec) - int64_t(started))) / 1e6;
    EXPECT_GT(offsetMs, -150.0);
    EXPECT_LT(offsetMs, 250.0);
}

TEST_F(AudioCaptureSessionTest, RefusesMissingSourcesAndFormatsItCannotMake) {
    SerialQueue queue("test sound capture");
    AudioCaptureSession session(Clock::system(), pulse_->server());
    EXPECT_FALSE(session.addInput("no_such_sink.monitor"));
    EXPECT_FALSE(session.hasInput());
    AudioCaptureSession::OutputSettings pcm;
    pcm.formatID = kAudioFormatLinearPCM;
    EXPECT_FALSE(session.addOutput(pcm, queue, {}));

    AudioCaptureSession unreachable(Clock::system(), "unix:/nonexistent/socket");
    EXPECT_FALSE(unreachable.addInput("orv_capture_test.monitor"));
    // Without an input the session runs and delivers nothing.
    SampleSink sink;
    ASSERT_TRUE(unreachable.addOutput({}, queue, sink.handler()));
    EXPECT_TRUE(unreachable.startRunning());
    EXPECT_FALSE(sink.waitFor(1, 300ms));
}


// A sound server that takes the connection and never answers, until the test lets go.
class SilentSoundServer {
public:
    SilentSoundServer() {
        char folder[] = "/tmp/orv-silent-pulse-XXXXXX";
        if (!mkdtemp(folder)) return;
        folder_ = folder;
        const std::string path = folder_ + "/native";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0)
            return;
        server_ = "unix:" + path;
    }
    ~SilentSoundServer() {
        letGo();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    const std::string& server() const { return server_; }
    // True once a client has connected; it then waits for an answer that never comes.
    bool waitForClient(std::chrono::milliseconds limit) {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, int(limit.count())) != 1) return false;
        client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_ >= 0;
    }
    // Hangs up, so the client's wait ends in a failure.
    void letGo() {
        for (int* fd : {&client_, &listener_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

private:
    std::string folder_;
    std::string server_;
    int listener_ = -1;
    int client_ = -1;
};

TEST(AudioCaptureSessionServerTest, AnswersWhileTheSoundServerIsSlowToReply) {
    SilentSoundServer silent;
    ASSERT_FALSE(silent.server().empty());
    AudioCaptureSession session(Clock::system(), silent.server());
    auto adding = std::async(std::launch::async, [&] { return session.addInput("orv_capture_test.monitor"); });
    ASSERT_TRUE(silent.waitForClient(30s)) << "the session never reached the server";
    // The session is now waiting for the server: a question about its state must not wait too.
    auto asking = std::async(std::launch::async, [&] { return session.hasInput(); });
    const bool answered = asking.wait_for(10s) == std::future_status::ready;
    silent.letGo();
    EXPECT_TRUE(answered) << "hasInput waited for the sound server";
    EXPECT_FALSE(adding.get());
    EXPECT_FALSE(asking.get());
    EXPECT_FALSE(session.hasInput());
}

}  // namespace
}  // namespace orv::platform
