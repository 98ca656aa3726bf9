// Glass to wire: how long a change on the screen takes to reach the receiver's socket.
//
// A private 1280 x 720 X server shows a patch whose colour changes at random 450-850 ms
// intervals, each change timestamped once the X server has processed it (a round trip
// after the request). The mirroring engine runs a real session (the application's encoder
// choice, the CMAF muxer) behind our HTTP server on 127.0.0.1, and a raw socket pulls
// "/spiegel" with its token, as a receiver does, recording when each read returned. Once
// the session is over, the bytes are unframed and decoded with libavformat/libavcodec;
// each change's first frame is found by the patch colour (every change has a colour of its
// own) and mapped back to the arrival time of the last byte of its sample.
//
// Printed per configuration (the whole display with sound off, then with sound on through a
// private PulseAudio daemon with a tone playing into the virtual device, then the patch's own
// window as the source with sound on): p50/p90 of change -> arrival, the time to the first
// picture (from the start of mirroring and from the request), and the changes never seen in
// the stream.
//
// ORV_BENCH_CHANGES sets the number of changes (default 40, at least 30); ORV_BENCH_KEEP
// names a folder where the received MP4 of each configuration is kept.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "../tests/fakes/MirroringSessionHarness.h"
#include "LiveBenchSession.h"
#include "../tests/fakes/PrivatePulseDaemon.h"
#include "../tests/fakes/SourceTree.h"
#include "../tests/fakes/TestXClient.h"
#include "../tests/fakes/WaitUntil.h"
#include "../tests/fakes/XvfbServer.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "OVLDLNA/Server/OVLServedFiles.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/UserDefaults.h"

namespace {

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280, kScreenHeight = 720;
// The patch, in screen pixels.
constexpr int kPatchX = 400, kPatchY = 200, kPatchW = 480, kPatchH = 320;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Chunk {
    Clock::time_point at;
    size_t end;  // offset just past this read in the raw stream
};

// Pieces of a derived byte stream and where they lie in the stream they came from.
struct Segment {
    size_t start, source, length;
};

size_t toSource(const std::vector<Segment>& segments, size_t offset) {
    auto it = std::upper_bound(segments.begin(), segments.end(), offset,
                               [](size_t o, const Segment& s) { return o < s.start; });
    if (it == segments.begin()) return 0;
    --it;
    return it->source + std::min(offset - it->start, it->length ? it->length - 1 : 0);
}

uint64_t readLE(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + size_t(i)]);
    return v;
}

// HTTP body of the raw response, with chunked framing removed when present.
bool httpBody(const std::string& raw, std::string& body, std::vector<Segment>& segments) {
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return false;
    std::string headers = raw.substr(0, headerEnd);
    for (auto& c : headers) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t at = headerEnd + 4;
    if (headers.find("transfer-encoding: chunked") == std::string::npos) {
        segments.push_back({0, at, raw.size() - at});
        body = raw.substr(at);
        return true;
    }
    while (at < raw.size()) {
        const size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) break;
        const size_t length = std::strtoull(raw.c_str() + at, nullptr, 16);
        at = lineEnd + 2;
        if (length == 0) break;
        const size_t take = std::min(length, raw.size() - at);
        segments.push_back({body.size(), at, take});
        body.append(raw, at, take);
        at += length + 2;
    }
    return true;
}

// The receiver's side of "/spiegel": undo the scrambling, join the payloads of the framed
// units into one fragmented MP4.
void unframe(const std::string& body, std::string& mp4, std::vector<Segment>& segments) {
    std::string plain = body;
    for (auto& c : plain) c = char(uint8_t(c) ^ OVLCMAFResponse::kScrambleKey);
    size_t at = 0;
    while (at + CMAFChunkFrame::kHeaderLength <= plain.size() && plain.compare(at, 4, "KWEN") == 0) {
        const size_t length = readLE(plain, at + 4, 4);
        const size_t payload = at + CMAFChunkFrame::kHeaderLength;
        const size_t take = std::min(length, plain.size() - payload);
        segments.push_back({mp4.size(), payload, take});
        mp4.append(plain, payload, take);
        if (take < length) break;
        at = payload + length;
    }
}

struct MemoryInput {
    const std::string* data;
    size_t at = 0;
};

int readMemory(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<MemoryInput*>(opaque);
    const size_t n = std::min(size_t(size), in->data->size() - in->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, in->data->data() + in->at, n);
    in->at += n;
    return int(n);
}

int64_t seekMemory(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<MemoryInput*>(opaque);
    if (whence == AVSEEK_SIZE) return int64_t(in->data->size());
    int64_t target = offset;
    if ((whence & ~AVSEEK_FORCE) == SEEK_CUR) target += int64_t(in->at);
    if ((whence & ~AVSEEK_FORCE) == SEEK_END) target += int64_t(in->data->size());
    if (target < 0 || size_t(target) > in->data->size()) return -1;
    in->at = size_t(target);
    return target;
}

struct DecodedFrame {
    std::array<double, 3> patch;  // mean RGB of the patch's inner half
    size_t lastByte;              // in the MP4 stream
};

// Every frame of the video track, in presentation order, with the patch colour and the
// offset of the last byte of the sample that carried it. Empty on failure.
// `window`: the captured picture is the patch's window alone, fitted into the stream.
std::vector<DecodedFrame> decode(const std::string& mp4, bool window, std::string& error) {
    std::vector<DecodedFrame> frames;
    MemoryInput input{&mp4};
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 0, &input, readMemory, nullptr, seekMemory);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::map<int64_t, size_t> lastByteByPts;
    std::vector<uint8_t> rgb;
    int stream = -1;

    auto takeFrames = [&] {
        while (avcodec_receive_frame(codec, frame) == 0) {
            const int w = frame->width, h = frame->height;
            sws = sws_getCachedContext(sws, w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_RGB24,
                                       SWS_POINT, nullptr, nullptr, nullptr);
            rgb.resize(size_t(w) * size_t(h) * 3);
            uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
            int strides[4] = {w * 3, 0, 0, 0};
            sws_scale(sws, frame->data, frame->linesize, 0, h, planes, strides);
            // Capture may crop or scale: the patch sits at the same share of the picture. A
            // window is fitted with bars at its sides; its middle is the picture's middle.
            const double sx = double(w) / kScreenWidth, sy = double(h) / kScreenHeight;
            int x0 = int((kPatchX + kPatchW / 4) * sx), x1 = int((kPatchX + 3 * kPatchW / 4) * sx);
            int y0 = int((kPatchY + kPatchH / 4) * sy), y1 = int((kPatchY + 3 * kPatchH / 4) * sy);
            if (window) x0 = 3 * w / 8, x1 = 5 * w / 8, y0 = 3 * h / 8, y1 = 5 * h / 8;
            std::array<double, 3> sum{};
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    for (int c = 0; c < 3; ++c) sum[size_t(c)] += rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)];
            const double n = double(x1 - x0) * double(y1 - y0);
            const int64_t pts = frame->best_effort_timestamp;
            const auto it = lastByteByPts.find(pts);
            frames.push_back({{sum[0] / n, sum[1] / n, sum[2] / n}, it == lastByteByPts.end() ? 0 : it->second});
        }
    };

    if (avformat_open_input(&format, nullptr, nullptr, nullptr) < 0) {
        error = "the stream does not open as MP4";
        format = nullptr;
    } else if (avformat_find_stream_info(format, nullptr) < 0 ||
               (stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) < 0) {
        error = "no video track";
    } else {
        const AVCodec* decoder = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        codec = avcodec_alloc_context3(decoder);
        avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
        codec->thread_count = 1;
        if (avcodec_open2(codec, decoder, nullptr) < 0) {
            error = "the decoder does not open";
        } else {
            while (av_read_frame(format, packet) >= 0) {
                if (packet->stream_index == stream) {
                    if (packet->pos >= 0) lastByteByPts[packet->pts] = size_t(packet->pos) + size_t(packet->size) - 1;
                    if (avcodec_send_packet(codec, packet) == 0) takeFrames();
                }
                av_packet_unref(packet);
            }
            avcodec_send_packet(codec, nullptr);
            takeFrames();
        }
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    return frames;
}

// One colour per change, far enough apart to survive compression: 6 levels a channel.
std::vector<uint32_t> changeColours(std::mt19937& random) {
    std::vector<uint32_t> colours;
    constexpr int kLevels[] = {20, 66, 112, 158, 204, 250};
    for (int r : kLevels)
        for (int g : kLevels)
            for (int b : kLevels) colours.push_back(uint32_t(r << 16 | g << 8 | b));
    std::shuffle(colours.begin(), colours.end(), random);
    return colours;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const double rank = p * double(values.size() - 1);
    const size_t lo = size_t(std::floor(rank)), hi = size_t(std::ceil(rank));
    return values[lo] + (values[hi] - values[lo]) * (rank - double(lo));
}

struct Sound {
    std::unique_ptr<fakes::PrivatePulseDaemon> daemon;
    std::shared_ptr<AudioDriverManager> drivers;
    std::unique_ptr<platform::UserDefaults> defaults;
    pid_t player = -1;

    ~Sound() { bench::stopChild(player, "pacat"); }
};

// A pulseaudio daemon of our own with the virtual device enabled and a tone playing into
// it; null with the reason when it cannot run.
std::unique_ptr<Sound> startSound(const fs::path& dir, std::string& reason) {
    auto sound = std::make_unique<Sound>();
    sound->daemon = std::make_unique<fakes::PrivatePulseDaemon>(dir / "pulse");
    if (!sound->daemon->isRunning()) {
        reason = "the private pulseaudio daemon did not start";
        return nullptr;
    }
    sound->defaults = std::make_unique<platform::UserDefaults>(dir / "sound-defaults.json");
    sound->defaults->setBool(AudioDriverManager::kEnableAudioKey, true);
    AudioDriverManager::Options options;
    options.defaults = sound->defaults.get();
    options.applicationSupportDirectory = dir / "support";
    options.resourcesDirectory = fakes::sourceResourcesDir();
    sound->drivers = std::make_shared<AudioDriverManager>(options);
    // What the application does at launch: the virtual device is made then, not with the manager.
    sound->drivers->installAudioDriver();
    if (!sound->drivers->isSystemAudioEnabled()) {
        reason = "the virtual audio device is not available";
        return nullptr;
    }
    std::vector<int16_t> pcm(size_t(44100) * 180 * 2);  // long enough for both sessions with sound
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i / 2) / 44100));
    const fs::path tone = dir / "tone.raw";
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * sizeof(int16_t)));
    // pacat plays once the session has made the virtual device; it waits for the sink otherwise.
    sound->player = bench::spawnChild({"pacat", "--playback", "--raw", "--format=s16le", "--rate=44100",
                                       "--channels=2", "-d", AudioDriverManager::kAudioDriverSinkName, tone.string()},
                                      (dir / "pacat.log").string());
    return sound;
}

struct Result {
    std::vector<double> latencies;
    int changes = 0;
    int lost = 0;
    std::optional<double> firstPictureFromStart, firstPictureFromRequest;
    std::string error;
};

Result runSession(fakes::TestXClient& client, xcb_window_t patch, bool captureWindow, int changes, Sound* sound,
                  std::mt19937& random) {
    Result result;
    auto colours = changeColours(random);
    client.setColor(patch, colours[0]);

    std::shared_ptr<CaptureAudioDevices> audio =
        sound ? std::shared_ptr<CaptureAudioDevices>(sound->drivers)
              : std::make_shared<fakes::MirroringSessionHarness::NoSound>();
    const std::string pulseServer = sound ? sound->daemon->serverAddress() : std::string();
    auto makePipeline = [audio, pulseServer](const MirroringEngine::PipelineSetup& setup) {
        MirroringSession::Options options;
        options.audioDevices = audio;
        options.pulseServer = pulseServer;
        return std::shared_ptr<MirroringPipeline>(MirroringSession::create(setup, options));
    };
    bench::LiveBenchSession live("CAST", true, fs::path(std::getenv("ORVANELLE_HOME")) / "docroot",
                                 std::move(makePipeline));
    auto& mainLoop = live.rig.mainLoop;
    auto& engine = live.engine;
    auto& server = live.server;
    if (captureWindow) engine->setCapturedWindowNumber(int64_t(patch));
    std::string error;
    if (!live.start(error)) {
        result.error = "the HTTP server did not start: " + error;
        return result;
    }
    const auto started = live.mirroringStarted;

    const int fd = live.connect();
    if (fd < 0) {
        result.error = "no connection to the server";
        return result;
    }
    const std::string request = fmt::format(
        "GET /spiegel?token={}&alias=CAST&chunked=true HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
        server->liveStreamToken(), server->port());
    const auto requested = Clock::now();
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::string raw;
    std::vector<Chunk> chunks;
    std::atomic<size_t> received{0};
    std::atomic<bool> giveUp{false}, ended{false};
    std::thread receiver([&] {
        std::vector<char> buffer(1 << 16);
        while (!giveUp) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            const auto at = Clock::now();
            if (n <= 0) break;
            raw.append(buffer.data(), size_t(n));
            chunks.push_back({at, raw.size()});
            received = raw.size();
        }
        ended = true;
    });

    // The receiver reports Playing once it has data.
    const bool flowing = fakes::waitUntil([&] { return received > 0; }, 10s);
    if (flowing) {
        live.rig.transportState.setAlways(1);
        mainLoop.runUntilIdle();
    }

    std::vector<Clock::time_point> changedAt(size_t(changes) + 1);
    std::uniform_int_distribution<int> interval(450, 850);
    if (flowing) {
        // Changes begin once the picture flows.
        std::this_thread::sleep_for(std::chrono::milliseconds(interval(random)));
        for (int i = 1; i <= changes; ++i) {
            client.setColor(patch, colours[size_t(i)]);  // returns after a round trip: the server has drawn it
            changedAt[size_t(i)] = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(interval(random)));
        }
        std::this_thread::sleep_for(1500ms);
    } else {
        result.error = "no stream data within 10 s";
    }

    engine->stopStreamGeneration();
    mainLoop.runUntilIdle();
    // The stream ends with the session; a receiver still waiting after that gives up.
    fakes::waitUntil([&] { return bool(ended); }, 5s);
    giveUp = true;
    receiver.join();
    close(fd);
    live.shutDown();
    if (!flowing) return result;

    std::string body, mp4;
    std::vector<Segment> bodySegments, mp4Segments;
    if (!httpBody(raw, body, bodySegments)) {
        result.error = "no HTTP answer";
        return result;
    }
    unframe(body, mp4, mp4Segments);
    if (const char* keep = std::getenv("ORV_BENCH_KEEP")) {
        fs::create_directories(keep);
        const char* name = captureWindow ? "window-sound.mp4" : sound ? "sound.mp4" : "no-sound.mp4";
        std::ofstream(fs::path(keep) / name, std::ios::binary)
            .write(mp4.data(), std::streamsize(mp4.size()));
    }
    std::string decodeError;
    const auto frames = decode(mp4, captureWindow, decodeError);
    if (frames.empty()) {
        result.error = decodeError.empty() ? "no frames decoded" : decodeError;
        return result;
    }
    auto arrival = [&](size_t mp4Offset) {
        const size_t rawOffset = toSource(bodySegments, toSource(mp4Segments, mp4Offset));
        auto it = std::upper_bound(chunks.begin(), chunks.end(), rawOffset,
                                   [](size_t o, const Chunk& c) { return o < c.end; });
        return it == chunks.end() ? chunks.back().at : it->at;
    };

    const auto firstArrival = arrival(frames.front().lastByte);
    result.firstPictureFromStart = ms(firstArrival - started);
    result.firstPictureFromRequest = ms(firstArrival - requested);

    // Changes are seen in order; a frame showing change k after change j < k - 1 means the
    // ones in between never reached the stream.
    int lastSeen = 0;
    std::vector<bool> seen(size_t(changes) + 1, false);
    for (const auto& frame : frames) {
        int match = -1;
        for (int k = lastSeen + 1; k <= changes; ++k) {
            const uint32_t c = colours[size_t(k)];
            const double d = std::max({std::abs(frame.patch[0] - double(c >> 16 & 0xFF)),
                                       std::abs(frame.patch[1] - double(c >> 8 & 0xFF)),
                                       std::abs(frame.patch[2] - double(c & 0xFF))});
            if (d < 20) {
                match = k;
                break;
            }
        }
        if (match < 0) continue;
        seen[size_t(match)] = true;
        result.latencies.push_back(ms(arrival(frame.lastByte) - changedAt[size_t(match)]));
        lastSeen = match;
    }
    result.changes = changes;
    result.lost = int(std::count(seen.begin() + 1, seen.end(), false));
    return result;
}

// False when the configuration failed.
bool print(const char* name, const Result& r) {
    if (!r.error.empty()) {
        fmt::print("{:<14} FAILED: {}\n", name, r.error);
        std::fflush(stdout);
        return false;
    }
    fmt::print("{:<14} change->arrival p50 {:6.1f} ms  p90 {:6.1f} ms  (seen {} of {} changes, "
               "never seen {})  first picture {:6.1f} ms after start, {:6.1f} ms after the request\n",
               name, percentile(r.latencies, 0.5), percentile(r.latencies, 0.9), r.latencies.size(), r.changes,
               r.lost, r.firstPictureFromStart.value_or(NAN), r.firstPictureFromRequest.value_or(NAN));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main() {
    bench::startBenchmark();
    // Settings and logs stay in a folder of the run's own.
    const fs::path dir = bench::quietBenchHome("orv-g2w");
    if (dir.empty()) return 1;

    int changes = bench::shortRun() ? 4 : 40;
    if (const char* v = std::getenv("ORV_BENCH_CHANGES")) changes = std::max(30, std::atoi(v));

    auto x = fakes::XvfbServer::start(kScreenWidth, kScreenHeight);
    if (!x) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, kScreenWidth, kScreenHeight, 0x505A64);
    // Marks in the corners keep the whole screen as content (nothing for the crop to take).
    for (auto [mx, my] : {std::pair{0, 0}, std::pair{kScreenWidth - 48, 0}, std::pair{0, kScreenHeight - 48},
                          std::pair{kScreenWidth - 48, kScreenHeight - 48}})
        client.createWindow(mx, my, 48, 48, 0xE0E0E0);
    const xcb_window_t patch = client.createWindow(kPatchX, kPatchY, kPatchW, kPatchH, 0x000000);
    client.warpPointer(kScreenWidth - 1, kScreenHeight - 1);

    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    fmt::print("glass to wire: {} x {} screen, {} changes at 450-850 ms, seed {}\n", kScreenWidth, kScreenHeight,
               changes, seed);
    std::fflush(stdout);

    bool ok = print("no sound", runSession(client, patch, false, changes, nullptr, random));

    std::string reason;
    auto sound = startSound(dir / "sound", reason);
    if (sound) {
        ok = print("sound", runSession(client, patch, false, changes, sound.get(), random)) && ok;
        ok = print("window, sound", runSession(client, patch, true, changes, sound.get(), random)) && ok;
    } else {
        fmt::print("sound          skipped: {}\n", reason);
    }
    sound.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return ok ? 0 : 1;
}
