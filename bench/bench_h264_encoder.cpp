// Encodes a few seconds of 1920x1080 synthetic moving content with the Cast stream settings
// through our encoder, then the same frames through FFmpeg's libx264 wrapper with the same
// preset, tune and CRF, and prints frames per second, CPU milliseconds per frame and the ratios.
//
//   bench_h264_encoder [seconds]   (default 5)

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "BenchProcess.h"
#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/StreamSettings.h"

namespace {

using namespace orv;

// The chroma loops below use kHeight / 2 rows, following NV12's 2x2 chroma subsampling, so both
// dimensions must stay even.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFramesPerSecond = 30;
// Only 60 distinct frames are generated, and longer runs cycle through them by index modulo 60. A
// 5 s run at 30 fps (150 frames) shows each frame two or three times.
constexpr uint32_t kDistinctFrames = 60;
// Integer division gives 1,000,000,000 / 30 = 33,333,333 ns, so timestamps fall about 1 ns short
// of exact 30 fps every three frames.
constexpr uint64_t kFrameInterval = 1'000'000'000 / kFramesPerSecond;

// Measures CPU time of the whole process with all threads included, so encoder worker threads
// count toward the figure.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Uses the steady clock, so only differences between two calls are meaningful.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each frame is kept twice. Tightly packed planes with rows of exactly kWidth bytes are what the
// FFmpeg path points into, and the PixelBuffer copy is what our encoder reads.
struct Frame {
    std::vector<uint8_t> y, uv;
    std::shared_ptr<platform::PixelBuffer> buffer;
    std::shared_ptr<const platform::PixelBuffer> view() const { return buffer; }
    // Must run after y and uv are filled. Copying row by row honours bytesPerRowOfPlane, which may
    // exceed kWidth; a single memcpy would skew the rows whenever the stride is padded.
    void fillBuffer() {
        buffer = platform::PixelBuffer::create(platform::PixelFormat::kNV12FullRange, kWidth, kHeight);
        for (uint32_t r = 0; r < kHeight; ++r)
            std::memcpy(buffer->baseAddressOfPlane(0) + size_t(r) * buffer->bytesPerRowOfPlane(0),
                        y.data() + size_t(r) * kWidth, kWidth);
        // The interleaved chroma plane has half the rows, and each row is still kWidth bytes
        // (kWidth / 2 pairs of U and V).
        for (uint32_t r = 0; r < kHeight / 2; ++r)
            std::memcpy(buffer->baseAddressOfPlane(1) + size_t(r) * buffer->bytesPerRowOfPlane(1),
                        uv.data() + size_t(r) * kWidth, kWidth);
    }
};

// Scrolling detail, a moving box and a ticking counter area, like a busy desktop.
std::vector<Frame> makeFrames() {
    std::vector<Frame> frames(kDistinctFrames);
    for (uint32_t t = 0; t < kDistinctFrames; ++t) {
        Frame& f = frames[t];
        f.y.resize(size_t(kWidth) * kHeight);
        f.uv.resize(size_t(kWidth) * kHeight / 2);
        // The 300x200 box moves 23 px right and 11 px down per frame, and the moduli keep it
        // wholly inside the picture. For example, t = 59 puts it at x = 1357, y = 649.
        const uint32_t boxX = (t * 23) % (kWidth - 300), boxY = (t * 11) % (kHeight - 200);
        for (uint32_t r = 0; r < kHeight; ++r) {
            for (uint32_t c = 0; c < kWidth; ++c) {
                // The column term shifts by 6 px per frame, so the texture scrolls; the XOR with
                // the product of 16-pixel block indices adds coarse structure on top.
                uint8_t v = uint8_t(((c + t * 6) * 3 + r * 2) ^ (((c + t * 6) >> 4) * (r >> 4)));
                // Inside the box the scrolling pattern is replaced by bright values from 224 to
                // 255.
                if (c >= boxX && c < boxX + 300 && r >= boxY && r < boxY + 200)
                    v = uint8_t(255 - ((c ^ r) & 31));
                f.y[size_t(r) * kWidth + c] = v;
            }
        }
        for (uint32_t r = 0; r < kHeight / 2; ++r) {
            for (uint32_t c = 0; c < kWidth; c += 2) {
                // U varies with column and time and V with row and time; both stay between 96 and
                // 159, around the neutral 128.
                f.uv[size_t(r) * kWidth + c] = uint8_t(128 + ((c / 2 + t) % 64) - 32);
                f.uv[size_t(r) * kWidth + c + 1] = uint8_t(128 + ((r + t * 2) % 64) - 32);
            }
        }
        f.fillBuffer();
    }
    return frames;
}

// Stands in for the muxer and only counts output; the sample bytes are not kept.
class CountingMuxer : public FFmpegMuxerVideoInput {
public:
    // Starts true, so the encoder sees a key-frame request until it clears the flag through
    // setForceKeyFrameOnce.
    bool forceKeyFrameOnce() const override { return force_; }
    void setForceKeyFrameOnce(bool force) override { force_ = force; }
    void pushVideoFrame(const H264SampleBuffer& sample) override {
        bytes += sample.data.size();
        ++frames;
    }
    // Counts the same way as the other overload, whichever one the encoder calls.
    void pushVideoFrame(std::vector<uint8_t> b, uint64_t, uint64_t, std::vector<uint8_t>, bool) override {
        bytes += b.size();
        ++frames;
    }
    uint64_t bytes = 0;
    uint64_t frames = 0;

private:
    bool force_ = true;
};

// A Cast session on a CMAF receiver with the frame pump running.
class BenchSession : public MirroringSessionContext {
public:
    // Failures are only printed. runOurs then reports whatever the muxer counted, and main returns
    // 1 if that is zero.
    void h264EncoderDidFail(const std::string& reason) override {
        fmt::print(stderr, "encoder failed: {}\n", reason);
    }

    // The muxer that runOurs hands to the encoder; its counters become the result's frames and
    // bytes.
    std::shared_ptr<CountingMuxer> muxer = std::make_shared<CountingMuxer>();
};

// wall and cpu sum only the time spent inside each encode call, not frame setup, flushing or
// teardown.
struct Result {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    double wall = 0;
    double cpu = 0;
    // Returns zero when nothing was timed or counted, so printing an empty result does not divide
    // by zero.
    double fps() const { return wall > 0 ? frames / wall : 0; }
    double cpuMsPerFrame() const { return frames ? cpu * 1000.0 / frames : 0; }
};

// used and software report what the stream settings chose, for main's settings line. Returns an
// empty Result when no encoder is created.
Result runOurs(const std::vector<Frame>& frames, uint32_t count, VideoSettings& used, bool& software) {
    auto session = std::make_shared<BenchSession>();
    SessionConfig config = SessionConfig::forReceiver("CAST", true);
    // Both raw sizes are set to 1920x1080, so the settings are derived for the benchmark's frame
    // size whichever encoder path is taken.
    config.rawFrameSize = config.softwareRawFrameSize = {kWidth, kHeight};
    StreamSettings settings(config, session);
    settings.initializeH264EncoderForFrameSize({kWidth, kHeight});
    used = settings.videoSettings();
    auto encoder = settings.h264Encoder();
    software = settings.isUsingX264Encoder();
    Result r;
    if (!encoder) return r;
    encoder->setOutputs(session->muxer, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        const auto view = frames[i % frames.size()].view();
        const double w0 = wallSeconds(), c0 = processCpuSeconds();
        // The two timestamps differ by 1 ns, and both advance by kFrameInterval per frame.
        encoder->encodeFrameWithPixelBuffer(view, 1 + uint64_t(i) * kFrameInterval, uint64_t(i) * kFrameInterval,
                                            false);
        r.wall += wallSeconds() - w0;
        r.cpu += processCpuSeconds() - c0;
    }
    // Counts come from the muxer, so only frames the encoder has pushed out by this point are
    // included.
    r.frames = session->muxer->frames;
    r.bytes = session->muxer->bytes;
    return r;
}

// Feeds the same frames and rate through libx264 with ultrafast, zerolatency and CRF 28. Returns
// an empty Result if libx264 is absent or fails to open.
Result runReference(const std::vector<Frame>& frames, uint32_t count) {
    Result r;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return r;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->time_base = AVRational{1, int(kFramesPerSecond)};
    ctx->framerate = AVRational{int(kFramesPerSecond), 1};
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    // FFmpeg's JPEG range is full range, matching the kNV12FullRange buffers our encoder receives.
    ctx->color_range = AVCOL_RANGE_JPEG;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set_double(ctx->priv_data, "crf", 28.0, 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return r;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    for (uint32_t i = 0; i < count; ++i) {
        const Frame& f = frames[i % frames.size()];
        frame->format = AV_PIX_FMT_NV12;
        frame->width = kWidth;
        frame->height = kHeight;
        // The AVFrame borrows the Frame's packed vectors without copying them, and the strides
        // equal kWidth because those planes have no padding.
        frame->data[0] = const_cast<uint8_t*>(f.y.data());
        frame->linesize[0] = kWidth;
        frame->data[1] = const_cast<uint8_t*>(f.uv.data());
        frame->linesize[1] = kWidth;
        // pts counts frames, since time_base is 1/30 s.
        frame->pts = i;
        const double w0 = wallSeconds(), c0 = processCpuSeconds();
        avcodec_send_frame(ctx, frame);
        // Drains every packet ready after this frame, so packets the encoder delays are counted at
        // later frames.
        while (avcodec_receive_packet(ctx, packet) == 0) {
            r.bytes += uint64_t(packet->size);
            ++r.frames;
            av_packet_unref(packet);
        }
        r.wall += wallSeconds() - w0;
        r.cpu += processCpuSeconds() - c0;
    }
    // A null frame flushes the encoder and the remaining packets are collected; this tail counts
    // toward frames and bytes but is not timed.
    avcodec_send_frame(ctx, nullptr);
    while (avcodec_receive_packet(ctx, packet) == 0) {
        r.bytes += uint64_t(packet->size);
        ++r.frames;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return r;
}

// kbit/s uses the nominal run length, not the measured time. For example, 625,000 bytes over 5 s
// gives 625,000 × 8 / 1000 / 5 = 1,000 kbit/s.
void printResult(const char* name, const Result& r, double seconds) {
    fmt::print("{:<34} {:>6} frames  {:>8.1f} fps  {:>7.2f} CPU ms/frame  {:>8.0f} kbit/s\n", name, r.frames,
               r.fps(), r.cpuMsPerFrame(), seconds > 0 ? r.bytes * 8.0 / 1000.0 / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::startBenchmark();
    // An argument below 1, or one atof cannot parse (giving 0), is raised to 1 s. Without an
    // argument, a short run uses 1 s and any other run 5 s.
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : bench::shortRun() ? 1.0 : 5.0;
    // Truncates, so 2.5 s gives 75 frames.
    const uint32_t count = uint32_t(seconds * kFramesPerSecond);
    // Keep the encoder's log lines off the console so the figures stand out.
    OVLLogger::instance().setStderrLoggingEnabled(false);
    av_log_set_level(AV_LOG_ERROR);

    fmt::print("H.264 encoder benchmark: {}x{}, {} fps, {} frames ({:.0f} s) of synthetic moving content\n",
               kWidth, kHeight, kFramesPerSecond, count, seconds);
    // Frames are generated once before either run, so generation time stays out of both
    // measurements.
    const std::vector<Frame> frames = makeFrames();

    VideoSettings used;
    bool software = false;
    // Ours runs first and the reference second, on the same frames and the same frame count.
    const Result ours = runOurs(frames, count, used, software);
    fmt::print(
        "Cast settings: {}x{}, {} fps, {}, CRF {}, intra refresh {}\n", used.width, used.height,
        used.framesPerSecond,
        software ? "libx264 (ultrafast, zerolatency, CRF 28, max 35, main, no CABAC)" : "hardware session",
        used.dataRateX264.useCRF ? "on" : "off", used.dataRateX264.intraRefresh ? "on" : "off");
    const Result reference = runReference(frames, count);

    printResult("ours (H264Encoder, Cast settings)", ours, seconds);
    printResult("FFmpeg libx264 (ultrafast/zerolat/28)", reference, seconds);
    // Both results need frames before the ratios are taken, because those ratios divide by the
    // reference's fps, CPU per frame and bytes.
    if (ours.frames == 0 || reference.frames == 0) {
        fmt::print("ratio: unavailable (an encoder produced no frames)\n");
        return 1;
    }
    fmt::print("ratio ours/reference: fps {:.2f}, CPU per frame {:.2f}, bytes {:.2f}\n",
               ours.fps() / reference.fps(), ours.cpuMsPerFrame() / reference.cpuMsPerFrame(),
               double(ours.bytes) / double(reference.bytes));
    return 0;
}
