// A long mirroring session: moving content (ffplay showing testsrc2) on a private 1920 x
// 1080 X server, the mirroring engine running a real session behind our HTTP server on
// 127.0.0.1, and a raw socket pulling "/spiegel" with its token as a receiver does. Every
// 10 s the process's resident memory, open descriptors, threads and the allocator's own
// account (bytes in use, free bytes it holds, arenas) are sampled and printed as they come;
// then start, median and end, with the RSS after the first minute, the largest departure from
// it, the bytes received, and the RSS once the allocator has handed its free pages back: what
// that takes off is memory held free in the arenas, not by any object.
//
// ORV_SOAK_SECONDS sets the length (default 180; a longer soak is worth it before a release);
// ORV_SOAK_CYCLE_SECONDS > 0 stops the session and makes it again that often.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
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
#include <cstring>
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
    size_t threads = 0;
    double heapInUseMB = 0;  // allocated and not freed, mapped blocks included
    double heapFreeMB = 0;   // freed, still held by the allocator's arenas
    int arenas = 0;
};

double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

size_t entriesIn(const char* folder) {
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// glibc's own report lists one <heap nr=...> per arena.
int mallocArenas() {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out) return 0;
    malloc_info(0, out);
    std::fclose(out);
    int arenas = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")); ++p) ++arenas;
    std::free(text);
    return arenas;
}

Sample sampleNow(double seconds) {
    const struct mallinfo2 m = mallinfo2();
    return {seconds,
            residentMB(),
            entriesIn("/proc/self/fd"),
            entriesIn("/proc/self/task"),
            double(m.uordblks + m.hblkhd) / (1 << 20),
            double(m.fordblks) / (1 << 20),
            mallocArenas()};
}


template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T() : v[v.size() / 2];
}

}  // namespace

int main() {
    bench::startBenchmark();
    double seconds = bench::shortRun() ? 6 : 180;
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
    // A receiver's pull of "/spiegel": its own socket and reading thread, gone with the object.
    std::atomic<uint64_t> received{0};
    struct Pull {
        Pull(int socket, std::atomic<uint64_t>& received) : fd(socket), reader([this, &received] {
            std::vector<char> buffer(1 << 16);
            while (!giveUp) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                received += uint64_t(n);
            }
        }) {}
        ~Pull() {
            giveUp = true;
            reader.join();
            close(fd);
        }
        int fd;
        std::atomic<bool> giveUp{false};
        std::thread reader;
    };
    // Connects, asks for the stream and, once data comes, reports playing as the receiver does.
    auto startPull = [&]() -> std::unique_ptr<Pull> {
        const int fd = session.connect();
        if (fd < 0) {
            fmt::print(stderr, "no connection to the server\n");
            return nullptr;
        }
        const std::string request =
            fmt::format("GET /spiegel?token={}&alias=CAST&chunked=true HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                        server->liveStreamToken(), server->port());
        (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const uint64_t before = received.load();
        auto pull = std::make_unique<Pull>(fd, received);
        if (fakes::waitUntil([&] { return received > before; }, 10s)) {
            session.rig.transportState.setAlways(1);
            mainLoop.runUntilIdle();
        } else {
            fmt::print(stderr, "no stream data within 10 s\n");
        }
        return pull;
    };
    auto pull = startPull();
    if (!pull) return 1;

    // Every cycle the receiver goes and the session is made again, as when the user stops and
    // starts mirroring: what a session leaves behind shows as a step per cycle.
    double cycleSeconds = 0;
    if (const char* c = std::getenv("ORV_SOAK_CYCLE_SECONDS")) cycleSeconds = std::max(0.0, std::atof(c));
    int cycles = 0;
    auto cycle = [&] {
        pull.reset();
        session.rig.transportState.setAlways(0);
        engine->stopStreamGeneration();
        mainLoop.runUntilIdle();
        engine->startMirroring();
        mainLoop.runUntilIdle();
        pull = startPull();
        ++cycles;
    };

    const auto interval = bench::shortRun() ? 2s : kSampleInterval;
    fmt::print("soak: {} s of moving content at {}x{}, sampled every {} s{}\n", seconds, kWidth, kHeight,
               std::chrono::duration_cast<std::chrono::seconds>(interval).count(),
               cycleSeconds > 0 ? fmt::format(", session made again every {:.0f} s", cycleSeconds) : "");
    fmt::print("  {:>7} {:>9} {:>5} {:>8} {:>12} {:>12} {:>7}\n", "s", "RSS MB", "fds", "threads", "in use MB",
               "held free MB", "arenas");
    std::vector<Sample> samples;
    const auto started = std::chrono::steady_clock::now();
    double nextCycle = cycleSeconds;
    for (auto next = started;; next += interval) {
        std::this_thread::sleep_until(next);
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (cycleSeconds > 0 && now >= nextCycle && now < seconds) {
            cycle();
            if (!pull) return 1;
            nextCycle += cycleSeconds;
        }
        // The engine's timers (watchdog, pulls) run on the main loop.
        mainLoop.runUntilIdle();
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        samples.push_back(sampleNow(at));
        const Sample& s = samples.back();
        fmt::print("  {:>7.0f} {:>9.1f} {:>5} {:>8} {:>12.1f} {:>12.1f} {:>7}\n", s.seconds, s.rssMB, s.descriptors,
                   s.threads, s.heapInUseMB, s.heapFreeMB, s.arenas);
        if (at >= seconds) break;
    }
    const double beforeTrim = residentMB();
    malloc_trim(0);
    const double afterTrim = residentMB();
    const uint64_t bytes = received.load();
    engine->stopStreamGeneration();
    mainLoop.runUntilIdle();
    pull.reset();
    session.shutDown();
    player.stop();

    std::vector<double> rss;
    std::vector<size_t> fds, threads;
    for (const auto& s : samples) {
        rss.push_back(s.rssMB);
        fds.push_back(s.descriptors);
        threads.push_back(s.threads);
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
    fmt::print("  samples              {} ({} sessions made again)\n", samples.size(), cycles);
    fmt::print("  RSS MB               start {:.1f}  median {:.1f}  end {:.1f}  (after 1 min {:.1f}, largest "
               "departure {:.1f}%)\n",
               rss.front(), median(rss), rss.back(), afterMinute, worst * 100);
    fmt::print("  open descriptors     start {}  median {}  end {}  (min {}, max {})\n", fds.front(), median(fds),
               fds.back(), *std::min_element(fds.begin(), fds.end()), *std::max_element(fds.begin(), fds.end()));
    fmt::print("  threads              start {}  end {}  (min {}, max {})\n", threads.front(), threads.back(),
               *std::min_element(threads.begin(), threads.end()), *std::max_element(threads.begin(), threads.end()));
    fmt::print("  received             {:.1f} MB ({:.0f} kbit/s)\n", double(bytes) / 1e6,
               double(bytes) * 8 / 1000 / std::max(1.0, samples.back().seconds));
    fmt::print("  RSS before and after malloc_trim, session still up: {:.1f} MB -> {:.1f} MB\n", beforeTrim,
               afterTrim);
    return bytes > 0 ? 0 : 1;
}
