// The live MPEG-TS road against the CMAF road, for the same moving picture on a private
// 1920 x 1080 X server.
//
// Each run is a child process: the mirroring engine runs a real session (software encoder,
// sound off with its silent track) behind our HTTP server on 127.0.0.1, and a raw socket
// pulls the stream as a receiver does: "/mirror/<context>" (the TS road, a receiver without
// CMAF) or "/spiegel" (the CMAF road), both with the server's token. Both roads use the same
// receiver kind (a DLNA TV) so that the encoder settings are the same and only the road
// differs. 5 pairs, whose order alternates.
//
// Printed: CPU seconds per stream second of each road (min/median/max, ratio of medians), the
// received data rate, and for the TS road its live delay: from a frame's capture time to the
// arrival of its first bytes on the socket (p50/p90 per run, min/median/max over the runs).
// A frame's capture time comes from the stream itself: its PTS, less the packager's 0.4 s
// head start, plus the frame pump's start time.
//
// ORV_BENCH_SECONDS sets the length of each run (default 15).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "../tests/fakes/MirroringSessionHarness.h"
#include "LiveBenchSession.h"
#include "../tests/fakes/WaitUntil.h"
#include "../tests/fakes/XvfbServer.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSClientContext.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "OVLDLNA/Server/OVLServedFiles.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/pipeline/SampleProcessor.h"
#include "app/pipeline/StreamSettings.h"
#include "platform/AsioRunLoop.h"
#include "platform/Clock.h"
#include "platform/ManualRunLoop.h"

extern char** environ;

namespace {

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr const char* kAlias = "LGDLNATV";
// Five alternating pairs; one in a short run.
int pairCount() { return bench::shortRun() ? 1 : 5; }
// The measured roads run on these cores, the X server and the content player on the others.
bench::Cores measuredCores;
constexpr uint16_t kVideoPID = 0x0100;
constexpr uint64_t kPTSHeadStart90k = 36'000;

// ---- one run, in the child ---------------------------------------------------------------

// Capture times of the video frames whose PES starts in the packets; TS packets may straddle
// reads, so the caller hands whole packets only.
void videoCaptureTimes(const uint8_t* data, size_t size, uint64_t startPlaybackTime, std::vector<uint64_t>& out) {
    for (size_t i = 0; i + 188 <= size; i += 188) {
        const uint8_t* p = data + i;
        if (p[0] != 0x47 || !(p[1] & 0x40)) continue;
        if ((((p[1] & 0x1F) << 8) | p[2]) != kVideoPID) continue;
        size_t at = 4;
        if (p[3] & 0x20) at += 1 + p[4];
        if (at + 14 > 188 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || !(p[at + 7] & 0x80)) continue;
        const uint8_t* t = p + at + 9;
        const uint64_t pts = (uint64_t(t[0] & 0x0E) << 29) | (uint64_t(t[1]) << 22) | (uint64_t(t[2] & 0xFE) << 14) |
                             (uint64_t(t[3]) << 7) | (uint64_t(t[4]) >> 1);
        if (pts < kPTSHeadStart90k) continue;
        out.push_back(startPlaybackTime + (pts - kPTSHeadStart90k) * 100'000 / 9);
    }
}

int runRoad(bool ts, double seconds, const std::string& resultFile) {
    OVLLogger::instance().setStderrLoggingEnabled(false);
    bench::LiveBenchSession live(kAlias, !ts, fs::path(std::getenv("ORVANELLE_HOME")) / "docroot",
                                 fakes::MirroringSessionHarness::sessionPipeline(
                                     fakes::MirroringSessionHarness::softwareEncoderOnly()));
    auto& mainLoop = live.rig.mainLoop;
    auto& engine = live.engine;
    auto& server = live.server;
    std::string error;
    if (!live.start(error)) {
        std::cerr << "the HTTP server did not start: " << error << "\n";
        return 2;
    }
    std::string path;
    if (ts) {
        auto context = live.hlsClient->createContextWithPlaylistURL("screen://OurScreen", kAlias);
        path = fmt::format("/mirror/{}?token={}", context->contextID(), server->liveStreamToken());
    } else {
        path = fmt::format("/spiegel?token={}&alias={}&chunked=true", server->liveStreamToken(), kAlias);
    }

    const int fd = live.connect();
    if (fd < 0) {
        std::cerr << "no connection to the server\n";
        return 3;
    }
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, server->port());
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::vector<double> delaysMs;
    std::thread receiver([&] {
        std::vector<uint8_t> buffer(1 << 16);
        std::vector<uint8_t> pending;  // the TS body, up to a whole packet
        bool inBody = false;
        std::string head;
        uint64_t start = 0;
        std::vector<uint64_t> captures;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            const uint64_t arrival = platform::Clock::system().nowNanos();
            if (n <= 0) break;
            received += uint64_t(n);
            if (!ts) continue;
            if (!inBody) {
                head.append(reinterpret_cast<char*>(buffer.data()), size_t(n));
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                inBody = true;
                pending.assign(head.begin() + ptrdiff_t(end + 4), head.end());
            } else {
                pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
            }
            if (start == 0) {
                auto session = std::dynamic_pointer_cast<MirroringSession>(engine->pipeline());
                auto pump = session ? session->sampleProcessor() : nullptr;
                start = pump ? pump->startPlaybackTime() : 0;
            }
            const size_t whole = pending.size() / 188 * 188;
            if (start != 0) {
                captures.clear();
                videoCaptureTimes(pending.data(), whole, start, captures);
                for (uint64_t capture : captures)
                    if (arrival > capture) delaysMs.push_back(double(arrival - capture) / 1e6);
            }
            pending.erase(pending.begin(), pending.begin() + ptrdiff_t(whole));
        }
    });

    const bool flowing = fakes::waitUntil([&] { return received > 0; }, 10s);
    if (flowing) {
        live.rig.transportState.setAlways(1);
        mainLoop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    uint32_t tier = StreamSettings::kNoTier;
    if (auto session = std::dynamic_pointer_cast<MirroringSession>(engine->pipeline()))
        tier = session->streamSettings()->currentAdaptiveSettingsTier();
    const uint64_t bytes = received;
    engine->stopStreamGeneration();
    mainLoop.runUntilIdle();
    stop = true;
    receiver.join();
    close(fd);
    live.shutDown();

    std::ofstream out(resultFile);
    out << "bytes " << bytes << "\n" << "tier " << tier << "\n";
    for (double d : delaysMs) out << "delay " << d << "\n";
    if (!flowing) std::cerr << "no stream bytes within 10 s of the request\n";
    return flowing ? 0 : 4;
}

// ---- measuring, in the parent --------------------------------------------------------------

struct Run {
    bench::ChildExit exit;
    fs::path output;  // the child's stdout and stderr
    double cpuSeconds = 0;
    double bytes = 0;
    uint32_t tier = 0;
    std::vector<double> delaysMs;
};

// One road's run in a child process, given the run's length plus room for start-up and
// shut-down on a busy machine.
Run runChild(bool ts, const std::string& display, double seconds, const fs::path& resultFile) {
    Run run;
    run.output = fs::path(resultFile).replace_extension(".log");
    run.exit = bench::waitChild(bench::spawnChild({"/proc/self/exe", "--road", ts ? "ts" : "cmaf", display,
                                                   fmt::format("{}", seconds), resultFile.string()},
                                                  run.output.string(), measuredCores),
                                ts ? "the TS road" : "the CMAF road", std::chrono::duration<double>(seconds + 120));
    run.cpuSeconds = run.exit.cpuSeconds();
    std::ifstream in(resultFile);
    std::string key;
    double value = 0;
    while (in >> key >> value) {
        if (key == "bytes") run.bytes = value;
        if (key == "tier") run.tier = uint32_t(value);
        if (key == "delay") run.delaysMs.push_back(value);
    }
    return run;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

std::vector<double> column(const std::vector<Run>& runs, auto field) {
    std::vector<double> values;
    for (const auto& r : runs) values.push_back(field(r));
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    bench::startBenchmark();
    if (argc == 6 && std::string(argv[1]) == "--road") {
        setenv("DISPLAY", argv[3], 1);
        return runRoad(std::string(argv[2]) == "ts", std::atof(argv[4]), argv[5]);
    }
    double seconds = bench::shortRun() ? 3 : 15;
    if (const char* s = std::getenv("ORV_BENCH_SECONDS")) seconds = std::max(2.0, std::atof(s));

    const fs::path folder = bench::scratchFolder("orv-bench-ts");
    if (folder.empty()) return 1;
    setenv("ORVANELLE_HOME", folder.c_str(), 1);  // settings and logs of the children stay here

    const bench::CoreSplit cores = bench::splitCores();
    measuredCores = cores.measured;
    if (bench::holdToCores(cores.apart))
        std::cout << fmt::format("measured runs on cores {}; the X server and the player on {}\n",
                                 bench::coreList(cores.measured), bench::coreList(cores.apart));
    else
        std::cout << fmt::format("NOTE: no core apart from the measured ones ({}): the player shares them\n",
                                 bench::coreList(cores.measured));

    auto x = fakes::XvfbServer::start(kWidth, kHeight);
    if (!x) {
        std::cerr << "Xvfb did not start\n";
        return 1;
    }
    x->exportDisplay();
    const std::string display = x->displayName();
    std::vector<Run> tsAll, cmafAll;
    {
        bench::BackgroundChild player(
            "ffplay", {"ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "lavfi", "-i",
                       fmt::format("testsrc2=size={}x{}:rate={}", kWidth, kHeight, kFps), "-fs", "-an", "-noborder"});
        std::this_thread::sleep_for(1500ms);
        for (int pair = 0; pair < pairCount(); ++pair) {
            // Alternate who goes first, so drift on a busy machine falls on both sides.
            for (int i = 0; i < 2; ++i) {
                const bool ts = (pair + i) % 2 == 0;
                (ts ? tsAll : cmafAll)
                    .push_back(runChild(ts, display, seconds, folder / fmt::format("{}-{}.txt", ts ? "ts" : "cmaf", pair)));
            }
        }
    }

    std::cout << fmt::format(
        "Live TS road (/mirror/<context>) against the CMAF road (/spiegel), {}x{} moving picture at {} fps on Xvfb "
        "{}, software encoder, receiver kind {}, {:.0f} s runs, {} alternating pairs\n",
        kWidth, kHeight, kFps, display, kAlias, seconds, pairCount());
    const auto tsRuns = bench::succeededRuns(tsAll, "TS road"), cmafRuns = bench::succeededRuns(cmafAll, "CMAF road");
    const size_t failures = tsAll.size() + cmafAll.size() - tsRuns.size() - cmafRuns.size();
    std::cout << fmt::format("  {:<28} {:>26} | {:>26} | {:>6}\n", "",
                             fmt::format("TS ({} runs) min/median/max", tsRuns.size()),
                             fmt::format("CMAF ({} runs) min/median/max", cmafRuns.size()), "ratio");
    auto row = [&](const char* name, auto field, const char* unit) {
        const Spread a = spread(column(tsRuns, field)), b = spread(column(cmafRuns, field));
        std::cout << fmt::format("  {:<28} {:>8.3f} {:>8.3f} {:>8.3f} | {:>8.3f} {:>8.3f} {:>8.3f} | {:>6.2f}  {}\n",
                                 name, a.min, a.median, a.max, b.min, b.median, b.max,
                                 b.median > 0 ? a.median / b.median : 0.0, unit);
    };
    row("CPU per stream second", [&](const Run& r) { return r.cpuSeconds / seconds; }, "CPU seconds");
    row("received", [&](const Run& r) { return r.bytes / seconds / 1e6; }, "MB per second");
    row("quality tier at the end", [](const Run& r) { return double(r.tier); }, "");

    std::vector<double> p50, p90, frames;
    for (const auto& r : tsRuns) {
        p50.push_back(percentile(r.delaysMs, 0.5));
        p90.push_back(percentile(r.delaysMs, 0.9));
        frames.push_back(double(r.delaysMs.size()) / seconds);
    }
    const Spread a = spread(p50), b = spread(p90), f = spread(frames);
    std::cout << fmt::format(
        "  TS live delay, capture -> first bytes on the socket (min/median/max over {} runs):\n", tsRuns.size());
    std::cout << fmt::format("    p50 {:>8.1f} {:>8.1f} {:>8.1f} ms\n", a.min, a.median, a.max);
    std::cout << fmt::format("    p90 {:>8.1f} {:>8.1f} {:>8.1f} ms\n", b.min, b.median, b.max);
    std::cout << fmt::format("    frames measured {:>6.1f} {:>6.1f} {:>6.1f} per second\n", f.min, f.median, f.max);

    return failures ? 1 : 0;
}
