// libx264 threading for the mirroring workload: our encoder's exact parameters with 1, 2, 4
// and automatic slice threads, fed 1920x1080 NV12 at a real 30 frames per second (the pump's
// pace, so idle wake-ups of the worker threads count) with moving and with still content.
// Prints CPU seconds per stream second, encode time p50/p99/max and frames whose encode did
// not fit the frame interval, as medians over alternating rounds, with ratios to 1 thread.
// Run it as `taskset -c 0,1 bench_x264_threads` for a 2-core machine.
//
//   bench_x264_threads [seconds per run] [rounds]   (default 6 s, 3 rounds)

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "OVLCommon/OVLLogger.h"
#include "app/pipeline/H264EncoderX264.h"
#include "app/pipeline/MirroringSessionContext.h"
#include "app/pipeline/StreamSettings.h"

namespace {

using namespace orv;

// Frame size for both the encoder parameters and the pictures. kWidth is also the row stride of
// both NV12 planes, since the pictures have no padding.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// Moving runs cycle through these pictures, so at 30 fps the moving content repeats every two
// seconds.
constexpr int kDistinctFrames = 60;

// CPU time of every thread in the process, so the x264 worker threads count along with the main
// thread. It is only used as a difference taken around a run.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One NV12 picture: y holds width*height luma bytes, and uv holds width*height/2 interleaved
// chroma bytes, U at even and V at odd offsets, one uv row per two luma rows.
struct Picture {
    std::vector<uint8_t> y, uv;
};

// Scrolling detail and a moving box, like a busy desktop; frame 0 alone is the still screen.
std::vector<Picture> makePictures() {
    std::vector<Picture> pictures(kDistinctFrames);
    for (int t = 0; t < kDistinctFrames; ++t) {
        Picture& p = pictures[t];
        p.y.resize(size_t(kWidth) * kHeight);
        p.uv.resize(size_t(kWidth) * kHeight / 2);
        // The box moves 23 columns and 11 rows per frame, wrapping so the 300x200 box stays inside
        // the frame. For example, t=10 gives boxX=230 and boxY=110.
        const int boxX = (t * 23) % (kWidth - 300), boxY = (t * 11) % (kHeight - 200);
        for (int r = 0; r < kHeight; ++r) {
            for (int c = 0; c < kWidth; ++c) {
                // The background pattern shifts 6 columns per frame, so the whole picture changes
                // between frames, not only the box.
                uint8_t v = uint8_t(((c + t * 6) * 3 + r * 2) ^ (((c + t * 6) >> 4) * (r >> 4)));
                if (c >= boxX && c < boxX + 300 && r >= boxY && r < boxY + 200) v = uint8_t(255 - ((c ^ r) & 31));
                p.y[size_t(r) * kWidth + c] = v;
            }
        }
        for (int r = 0; r < kHeight / 2; ++r) {
            for (int c = 0; c < kWidth; c += 2) {
                // Both chroma components sweep 64 levels centred on 128; U varies with column and
                // V with row, each shifting with t.
                p.uv[size_t(r) * kWidth + c] = uint8_t(128 + ((c / 2 + t) % 64) - 32);
                p.uv[size_t(r) * kWidth + c + 1] = uint8_t(128 + ((r + t * 2) % 64) - 32);
            }
        }
    }
    return pictures;
}

// Every frame pushed here is dropped; it exists only to satisfy the encoder pipeline's types.
class NoMuxer : public FFmpegMuxerVideoInput {
public:
    bool forceKeyFrameOnce() const override { return false; }
    void setForceKeyFrameOnce(bool) override {}
    void pushVideoFrame(const H264SampleBuffer&) override {}
    void pushVideoFrame(std::vector<uint8_t>, uint64_t, uint64_t, std::vector<uint8_t>, bool) override {}
};

// Encoder failures reported to this session are ignored.
class BenchSession : public MirroringSessionContext {
public:
    void h264EncoderDidFail(const std::string&) override {}
};

// The parameters our software encoder opens libx264 with, for the Cast stream.
x264_param_t castParameters() {
    auto session = std::make_shared<BenchSession>();
    SessionConfig config = SessionConfig::forReceiver("CAST", true);
    config.rawFrameSize = config.softwareRawFrameSize = {kWidth, kHeight};
    StreamSettings settings(config, session);
    settings.initializeH264EncoderForFrameSize({kWidth, kHeight});
    auto* encoder = dynamic_cast<H264EncoderX264*>(settings.h264Encoder().get());
    if (!encoder) {
        fmt::print(stderr, "the Cast session did not choose the software encoder\n");
        std::exit(1);
    }
    return encoder->parameters();
}

// Results of one encodeRun. If the encoder fails to open, every field stays zero.
struct Run {
    double cpuPerSecond = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    double late = 0;  // encodes longer than the frame interval
    int threadsUsed = 0;
};

// p is taken by value, so setting i_threads here leaves the caller's base parameters untouched.
Run encodeRun(x264_param_t p, int threads, bool moving, const std::vector<Picture>& pictures, double seconds) {
    p.i_threads = threads;
    Run run;
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) return run;
    x264_param_t actual;
    // Reads back what libx264 settled on, so for X264_THREADS_AUTO threadsUsed shows the resolved
    // count.
    x264_encoder_parameters(encoder, &actual);
    run.threadsUsed = actual.i_threads;
    // For example, 6 s gives 180 frames.
    const int frames = int(seconds * kFps);
    // One frame interval: 1e9/30 in integer nanoseconds, which is 33,333,333 ns.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
    std::vector<double> encodeMs;
    const double cpu0 = processCpuSeconds();
    // next is an absolute schedule. After a long encode the following sleep is shorter or skipped,
    // so the run keeps to stream time instead of drifting later.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        // Still content always uses picture 0, so every input after the first is identical.
        const Picture& picture = pictures[moving ? size_t(i) % pictures.size() : 0];
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.i_stride[0] = kWidth;
        in.img.i_stride[1] = kWidth;
        in.img.plane[0] = const_cast<uint8_t*>(picture.y.data());
        in.img.plane[1] = const_cast<uint8_t*>(picture.uv.data());
        in.i_pts = i;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        const auto t0 = std::chrono::steady_clock::now();
        // Only this call is timed. The returned NAL units are discarded.
        x264_encoder_encode(encoder, &nals, &count, &in, &out);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        encodeMs.push_back(ms);
        // Counts calls longer than 33.33 ms. The count is a double so it shares the median path
        // with the other columns.
        if (ms > 1000.0 / kFps) run.late += 1;
        next += interval;
        std::this_thread::sleep_until(next);
    }
    // CPU seconds per stream second, where stream seconds are frames/30 (180 frames gives 6 s).
    // Encoder open happens before cpu0 and close after this line, so neither is counted. Sleeping
    // costs no CPU, but worker wake-ups do.
    run.cpuPerSecond = (processCpuSeconds() - cpu0) / (double(frames) / kFps);
    x264_encoder_close(encoder);
    std::sort(encodeMs.begin(), encodeMs.end());
    // With seconds at least 1 there are at least 30 samples. For 180 samples, p50 is index 90 and
    // p99 is index min(179, 178) = 178.
    run.p50Ms = encodeMs[encodeMs.size() / 2];
    run.p99Ms = encodeMs[std::min(encodeMs.size() - 1, encodeMs.size() * 99 / 100)];
    run.maxMs = encodeMs.back();
    return run;
}

// Sorts a copy. For an even size it takes the upper of the two middle values, and it returns 0
// when empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bench::startBenchmark();
    // A given value is clamped to at least 1 s, so a non-number (atof gives 0) becomes 1 s.
    // Without an argument, the default is 6 s, or 1 s under bench::shortRun.
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : bench::shortRun() ? 1.0 : 6.0;
    // Same rule for rounds: at least 1 when given, otherwise 3, or 1 under a short run.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::shortRun() ? 1 : 3;
    OVLLogger::instance().setStderrLoggingEnabled(false);
    const x264_param_t base = castParameters();
    const std::vector<Picture> pictures = makePictures();
    // X264_THREADS_AUTO lets libx264 choose the thread count itself.
    const int threadCounts[] = {1, 2, 4, X264_THREADS_AUTO};
    fmt::print("libx264 with the Cast parameters (sliced threads {}), {}x{} at {} fps, {:.0f} s per run, {} rounds, "
               "{} CPUs available\n",
               base.b_sliced_threads ? "on" : "off", kWidth, kHeight, kFps, seconds, rounds,
               std::thread::hardware_concurrency());
    // Moving content is measured first, then still. Each gets its own set of runs and its own
    // table.
    for (bool moving : {true, false}) {
        std::vector<std::vector<Run>> runs(std::size(threadCounts));
        for (int round = 0; round < rounds; ++round) {
            // Alternate the order so that drift on a busy machine falls on every setting.
            for (size_t k = 0; k < std::size(threadCounts); ++k) {
                // Even rounds go 1, 2, 4, auto and odd rounds go auto, 4, 2, 1. runs[i] stays
                // indexed by setting either way.
                const size_t i = round % 2 ? std::size(threadCounts) - 1 - k : k;
                runs[i].push_back(encodeRun(base, threadCounts[i], moving, pictures, seconds));
            }
        }
        fmt::print("\n{} content: medians of {} runs\n", moving ? "moving" : "still", rounds);
        fmt::print("  {:<10} {:>8} {:>14} {:>9} {:>9} {:>9} {:>11} {:>9}\n", "threads", "(opened)", "CPU s/stream s",
                   "p50 ms", "p99 ms", "max ms", "late/run", "CPU ratio");
        // Holds the 1-thread CPU median; each row's ratio divides by it. If it is 0 (for example,
        // the encoder failed to open), every ratio prints as 0.
        double one = 0;
        for (size_t i = 0; i < std::size(threadCounts); ++i) {
            // Gathers one field of setting i across all rounds and returns its median. Each column
            // takes its median independently, so one row may mix values from different rounds.
            auto col = [&](auto field) {
                std::vector<double> v;
                for (const Run& r : runs[i]) v.push_back(field(r));
                return median(v);
            };
            const double cpu = col([](const Run& r) { return r.cpuPerSecond; });
            if (i == 0) one = cpu;
            // The "(opened)" column shows threadsUsed from the first round only.
            fmt::print("  {:<10} {:>8} {:>14.3f} {:>9.2f} {:>9.2f} {:>9.2f} {:>11.0f} {:>9.2f}\n",
                       threadCounts[i] == X264_THREADS_AUTO ? std::string("auto") : std::to_string(threadCounts[i]),
                       runs[i].front().threadsUsed, cpu, col([](const Run& r) { return r.p50Ms; }),
                       col([](const Run& r) { return r.p99Ms; }), col([](const Run& r) { return r.maxMs; }),
                       col([](const Run& r) { return r.late; }), one > 0 ? cpu / one : 0.0);
        }
    }
    return 0;
}
