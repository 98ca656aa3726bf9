// A long mirroring session: moving content (ffplay showing testsrc2) on a private 1920 x
// 1080 X server, the mirroring engine running a real session behind our HTTP server on
// 127.0.0.1, and a raw socket pulling "/spiegel" with its token as a receiver does. Every
// 10 s the process's resident memory and open descriptors are sampled; printed as start,
// median and end, with the RSS after the first minute, the largest departure from it and the
// bytes received.
//
// ORV_SOAK_SECONDS sets the length (default 180; a longer soak is worth it before a release).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "../tests/fakes/MirroringSessionHarness.h"
#include "LiveBenchSession.h"
#include "../tests/fakes/WaitUntil.h"
#include "../tests/fakes/XvfbServer.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "OVLDLNA/Server/OVLServedFiles.h"
#include "OVLModel/OVLRendererDevice.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"

extern char** environ;

namespace {

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr auto kSampleInterval = 10s;

struct Sample {
    double seconds = 0;
    double rssMB = 0;
    size_t descriptors = 0;
};

double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

size_t openDescriptors() {
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T() : v[v.size() / 2];
}

}  // namespace

int main() {
    double seconds = 180;
    if (const char* s = std::getenv("ORV_SOAK_SECONDS")) seconds = std::max(30.0, std::atof(s));
    // Settings and logs stay in a folder of the run's own.
    const fs::path dir = bench::quietBenchHome("orv-soak");
    if (dir.empty()) return 1;

    auto x = fakes::XvfbServer::start(kWidth, kHeight);
    if (!x) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    x->exportDisplay();
    bench::BackgroundChild player("ffplay", {"ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "lavfi", "-i",
                                             fmt::format("testsrc2=size={}x{}:rate=30", kWidth, kHeight), "-fs",
                                             "-an", "-noborder"});
    std::this_thread::sleep_for(1500ms);

    auto audio = std::make_shared<fakes::MirroringSessionHarness::NoSound>();
    bench::LiveBenchSession session("CAST", true, dir / "docroot",
                                    fakes::MirroringSessionHarness::sessionPipeline({}, audio));
    auto& mainLoop = session.rig.mainLoop;
    auto& engine = session.engine;
    auto& server = session.server;
    std::string error;
    if (!session.start(error)) {
        fmt::print(stderr, "the HTTP server did not start: {}\n", error);
        return 1;
    }
    const int fd = session.connect();
    if (fd < 0) {
        fmt::print(stderr, "no connection to the server\n");
        return 1;
    }
    const std::string request =
        fmt::format("GET /spiegel?token={}&alias=CAST&chunked=true HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                    server->liveStreamToken(), server->port());
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::atomic<uint64_t> received{0};
    std::atomic<bool> giveUp{false};
    std::thread receiver([&] {
        std::vector<char> buffer(1 << 16);
        while (!giveUp) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received += uint64_t(n);
        }
    });
    if (fakes::waitUntil([&] { return received > 0; }, 10s)) {
        session.rig.transportState.setAlways(1);  // the receiver plays once it has data
        mainLoop.runUntilIdle();
    } else {
        fmt::print(stderr, "no stream data within 10 s\n");
    }

    fmt::print("soak: {} s of moving content at {}x{}, sampled every {} s\n", seconds, kWidth, kHeight,
               std::chrono::duration_cast<std::chrono::seconds>(kSampleInterval).count());
    std::fflush(stdout);
    std::vector<Sample> samples;
    const auto started = std::chrono::steady_clock::now();
    for (auto next = started;; next += kSampleInterval) {
        std::this_thread::sleep_until(next);
        // The engine's timers (watchdog, pulls) run on the main loop.
        mainLoop.runUntilIdle();
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        samples.push_back({at, residentMB(), openDescriptors()});
        if (at >= seconds) break;
    }
    const uint64_t bytes = received.load();
    engine->stopStreamGeneration();
    mainLoop.runUntilIdle();
    giveUp = true;
    receiver.join();
    close(fd);
    session.shutDown();
    player.stop();

    std::vector<double> rss;
    std::vector<size_t> fds;
    for (const auto& s : samples) {
        rss.push_back(s.rssMB);
        fds.push_back(s.descriptors);
    }
    // The reference is the first sample at or after one minute.
    double afterMinute = rss.back();
    for (const auto& s : samples) {
        if (s.seconds >= 60) {
            afterMinute = s.rssMB;
            break;
        }
    }
    double worst = 0;
    for (const auto& s : samples)
        if (s.seconds >= 60) worst = std::max(worst, std::abs(s.rssMB - afterMinute) / afterMinute);
    fmt::print("  samples              {}\n", samples.size());
    fmt::print("  RSS MB               start {:.1f}  median {:.1f}  end {:.1f}  (after 1 min {:.1f}, largest "
               "departure {:.1f}%)\n",
               rss.front(), median(rss), rss.back(), afterMinute, worst * 100);
    fmt::print("  open descriptors     start {}  median {}  end {}  (min {}, max {})\n", fds.front(), median(fds),
               fds.back(), *std::min_element(fds.begin(), fds.end()), *std::max_element(fds.begin(), fds.end()));
    fmt::print("  received             {:.1f} MB ({:.0f} kbit/s)\n", double(bytes) / 1e6,
               double(bytes) * 8 / 1000 / std::max(1.0, samples.back().seconds));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
