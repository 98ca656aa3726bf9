// File serving with ranges against nginx on the same file, and the live stream's frame
// latency from the delegate's hand-off to the receiver's socket. Loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchProcess.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Server/CMAFChunkFrame.h"
#include "OVLDLNA/Server/OVLCMAFResponse.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "OVLDLNA/Proxy/OVLProxyContext.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/NotificationCenter.h"

namespace fs = std::filesystem;
using namespace orv;
using Clock = std::chrono::steady_clock;

namespace {

// A short run takes an eighth of the files and of the requests, and one run of each.
const bool kShort = bench::shortRun();
// The file is 8 MiB on a short run and 64 MiB otherwise.
const size_t kFileSize = (kShort ? 8u : 64u) << 20;
constexpr int kWholeFileRuns = 8;
// This is the number of random 64 KiB ranges per phase; the parallel phase splits the same total
// across kParallelClients.
const int kRangeRequests = kShort ? 500 : 4000;
constexpr size_t kRangeLength = 64u << 10;
constexpr int kParallelClients = 4;
// Each run measures ours and then nginx, so drift in machine load spreads over both.
const int kRuns = kShort ? 1 : 5;  // alternating ours / nginx
// Live fragments as the engine makes them: 50 to 200 KB, five a second.
const int kFrames = kShort ? 10 : 50;
// The media relay: one large remote file, fetched whole through the relay and directly.
const size_t kRelayFileSize = (kShort ? 25u : 200u) << 20;
const int kRelayRuns = kShort ? 1 : 3;
// 200 ms between fragments gives the five a second.
constexpr auto kFrameInterval = std::chrono::milliseconds(200);

// Nanoseconds on the steady clock. The delegate stamps fragments with it and the readers subtract
// from it, all within this process.
uint64_t nowNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// CPU seconds (user + system) from a /proc stat file.
double cpuSecondsOf(const fs::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. A missing or unreadable file gives 0.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips ") " so the stream starts at field 3, the state.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 are utime and stime in clock ticks. The loop stops at 15 or when the stream
    // runs out.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // For example, 250 ticks at 100 ticks per second gives 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Our server's CPU: its network thread and the logger's writer, with every entry logged so
// far written (entries are formatted on the writer's queue).
double ourServerCpuSeconds() {
    // Flushing first makes the writer format the entries the requests produced, so their cost
    // falls inside the measured interval.
    OVLLogger::instance().flush();
    double total = 0;
    // Sums per thread rather than per process, so the benchmark's client threads are left out.
    // Only the thread named bench-net (the run loop main starts) and threads whose name begins
    // with the logger's prefix count.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "bench-net" || name.rfind("OrvanelleLogger", 0) == 0) total += cpuSecondsOf(task.path() / "stat");
    }
    return total;
}

// Returns a connected loopback socket, or -1 if the connect fails.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Disables Nagle's algorithm so small requests leave at once instead of waiting for an
    // acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Binding to port 0 lets the kernel choose a free port. The socket is then closed and only the
// number is returned, for nginx to listen on.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A minimal HTTP/1.1 client: one request, the body by Content-Length or to the close.
class Client {
public:
    explicit Client(uint16_t port) : port_(port) {}
    ~Client() { disconnect(); }

    // Answers the body size, or -1 on failure.
    long long get(const std::string& path, const std::string& extraHeaders, bool keepAlive) {
        // Reuses the kept-alive connection, or connects anew after a close or a failure.
        if (fd_ < 0) fd_ = connectTo(port_);
        if (fd_ < 0) return -1;
        std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Connection: {}\r\n\r\n", path,
                                          extraHeaders, keepAlive ? "Keep-Alive" : "close");
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return fail();
        // Header block.
        std::string head;
        size_t end;
        // Reads until the blank line that ends the header block; bytes past it stay in buffer_ as
        // the start of the body.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return fail();
        }
        head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::optional<size_t> length;
        bool closes = !keepAlive;
        // Header names are matched on a lowercased copy, so any case works.
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // 17 is the length of "\r\ncontent-length:", and stoull skips the spaces before the
        // number.
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoull(lower.substr(at + 17));
        // A server that answers Connection: close ends the connection even when the request asked
        // to keep it alive.
        if (lower.find("\r\nconnection: close") != std::string::npos) closes = true;
        long long body = 0;
        if (length) {
            // Discards the body as it arrives and counts only its length. Bytes beyond the body
            // remain in buffer_ for the next response on the same connection.
            size_t remaining = *length;
            for (;;) {
                size_t take = std::min(remaining, buffer_.size());
                buffer_.erase(0, take);
                remaining -= take;
                if (remaining == 0) break;
                if (!fill()) return fail();
            }
            body = static_cast<long long>(*length);
        } else {
            // Without Content-Length the body runs until the close, so the connection cannot be
            // reused.
            body = static_cast<long long>(buffer_.size());
            buffer_.clear();
            while (fill()) {
                body += static_cast<long long>(buffer_.size());
                buffer_.clear();
            }
            closes = true;
        }
        if (closes) disconnect();
        return body;
    }

private:
    // Reads up to 64 KiB and returns false on end of stream or error.
    bool fill() {
        char chunk[1 << 16];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    long long fail() {
        disconnect();
        return -1;
    }
    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
};

// Holds one run's figures for one server; ok turns false when any answer had an unexpected length.
struct FileFigures {
    double wholeMBps = 0;
    double rangesPerSecond = 0;
    double parallelRangesPerSecond = 0;
    double cpuPerGB = 0;            // server CPU seconds per GB of whole-file bodies
    double cpuPerThousandRanges = 0;  // server CPU seconds per 1,000 range requests
    bool ok = true;
};

// serverCpu returns the server's CPU seconds so far, and each CPU figure is the difference across
// a phase.
FileFigures measureFileServing(uint16_t port, const std::string& path, const std::function<double()>& serverCpu) {
    FileFigures f;
    double cpu0 = serverCpu();
    auto t0 = Clock::now();
    // Each whole download uses a fresh client with Connection: close.
    for (int i = 0; i < kWholeFileRuns; ++i) {
        Client c(port);
        if (c.get(path, "", false) != static_cast<long long>(kFileSize)) f.ok = false;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // MB are decimal: 8 runs of 64 MiB in 2 s gives about 268 MB/s.
    f.wholeMBps = kWholeFileRuns * (kFileSize / 1e6) / seconds;
    // For example, 0.5 s of CPU over 8 x 64 MiB (0.537 GB) gives 0.93 s per GB.
    f.cpuPerGB = (serverCpu() - cpu0) / (kWholeFileRuns * (kFileSize / 1e9));
    cpu0 = serverCpu();

    // Fixed seeds make every run request the same ranges. The parallel threads use seeds 10 to 13,
    // so they differ from the single client and from each other.
    auto ranges = [&](int requests, unsigned seed) {
        std::mt19937_64 rng(seed);
        Client c(port);
        for (int i = 0; i < requests; ++i) {
            // The start stays below kFileSize - kRangeLength, so every range lies wholly inside
            // the file. The header's end offset is inclusive, hence the -1.
            uint64_t start = rng() % (kFileSize - kRangeLength);
            auto header = fmt::format("Range: bytes={}-{}\r\n", start, start + kRangeLength - 1);
            if (c.get(path, header, true) != static_cast<long long>(kRangeLength)) f.ok = false;
        }
    };
    t0 = Clock::now();
    ranges(kRangeRequests, 1);
    f.rangesPerSecond = kRangeRequests / std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    std::vector<std::thread> threads;
    // Each thread sends kRangeRequests / kParallelClients requests on its own keep-alive
    // connection, for example 1,000 of 4,000.
    for (int t = 0; t < kParallelClients; ++t) threads.emplace_back(ranges, kRangeRequests / kParallelClients, 10 + t);
    for (auto& t : threads) t.join();
    // The rate uses the full kRangeRequests, so the single-client and parallel figures are
    // comparable.
    f.parallelRangesPerSecond = kRangeRequests / std::chrono::duration<double>(Clock::now() - t0).count();
    // The CPU window covers both range phases, 2 x kRangeRequests requests, which is 8,000 with
    // the full settings.
    f.cpuPerThousandRanges = (serverCpu() - cpu0) / (2.0 * kRangeRequests / 1000.0);
    return f;
}

// Returns the first of three usual install paths that exists.
std::optional<std::string> findNginx() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (fs::exists(candidate)) return std::string(candidate);
    return std::nullopt;
}

// nginx in the foreground, one process, serving `root` on a loopback port; ended by pid.
struct Nginx {
    pid_t pid = -1;
    uint16_t port = 0;
    // With a proxy port, nginx streams every request on to it instead of serving files.
    bool start(const std::string& binary, const fs::path& root, const fs::path& dir, uint16_t proxyTo = 0) {
        port = freePort();
        // Doubled braces are fmt escapes for nginx's literal braces.
        const std::string server =
            proxyTo ? fmt::format(" server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://127.0.0.1:{}; "
                                  "proxy_buffering off; proxy_http_version 1.1; }} }}\n",
                                  port, proxyTo)
                    : fmt::format(" server {{ listen 127.0.0.1:{}; root {}; }}\n", port, root.string());
        // The proxy instance gets its own config file and its own run directory for logs, pid and
        // temp paths, so it can run beside the file-serving instance.
        auto conf = dir / (proxyTo ? "nginx-proxy.conf" : "nginx.conf");
        // daemon off and master_process off keep nginx as one foreground process, so the spawned
        // pid is the process serving requests and its /proc stat holds all of nginx's CPU.
        std::ofstream(conf) << fmt::format(
            "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log {0}/error.log;\npid {0}/nginx.pid;\n"
            "events {{ worker_connections 256; }}\n"
            "http {{\n access_log {0}/access.log;\n sendfile on;\n tcp_nodelay on;\n keepalive_requests 100000;\n"
            " client_body_temp_path {0}/body;\n proxy_temp_path {0}/proxy;\n fastcgi_temp_path {0}/fastcgi;\n"
            " uwsgi_temp_path {0}/uwsgi;\n scgi_temp_path {0}/scgi;\n{1}}}\n",
            (proxyTo ? dir / "proxy-run" : dir).string(), server);
        if (proxyTo) fs::create_directories(dir / "proxy-run");
        const std::string prefix = (proxyTo ? dir / "proxy-run" : dir).string();
        pid = bench::spawnChild({binary, "-p", prefix, "-c", conf.string()}, prefix + "/nginx.out");
        if (pid <= 0) return false;
        // Up to 20 s: a busy machine may take its time.
        for (int i = 0; i < 2000; ++i) {
            int fd = connectTo(port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Nginx() { bench::stopChild(pid, "nginx"); }
};

// Stands in for the mirroring engine: frames are produced on their own thread at a
// steady rate and handed to the waiting pull; the start time carries the hand-off time.
class TimedDelegate : public OVLStreamingDelegate {
public:
    // Hands over a queued fragment at once; otherwise it keeps the completion until produce has a
    // fragment. Only one completion is held at a time.
    bool readCMAFFragmentsOfMaxLength(uint64_t, CMAFCompletion completion) override {
        std::unique_lock lock(mutex_);
        if (!ready_.empty()) {
            platform::Bytes f = std::move(ready_.front());
            ready_.pop_front();
            // The lock is released before the completion runs, so a completion that pulls again
            // does not deadlock on mutex_.
            lock.unlock();
            hand(completion, std::move(f));
            return true;
        }
        held_ = std::move(completion);
        return true;
    }
    void produce(platform::Bytes fragment) {
        std::unique_lock lock(mutex_);
        // A waiting pull takes the fragment directly; otherwise the fragment is queued for the
        // next pull.
        if (held_) {
            auto completion = std::move(held_);
            held_ = nullptr;
            lock.unlock();
            hand(completion, std::move(fragment));
            return;
        }
        ready_.push_back(std::move(fragment));
    }

private:
    // The hand-off time is stamped here, just before the completion runs. 200,000,000 equals
    // kFrameInterval in nanoseconds, and sequence numbers start at 1.
    void hand(const CMAFCompletion& completion, platform::Bytes f) {
        completion(CMAFPullStatus::Fragment,
                   CMAFFragment{std::move(f), int64_t(nowNanos()), 200'000'000, int64_t(++sequence_), 1});
    }
    std::mutex mutex_;
    CMAFCompletion held_;
    std::deque<platform::Bytes> ready_;
    std::atomic<uint64_t> sequence_{0};
};

struct Latency {
    double p50 = 0, p99 = 0;
};

// Sorts a copy and returns zeros for empty input. With 50 samples, p50 is v[25] and p99 is v[49],
// the largest.
Latency percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// 50,000 + (i * 7919) mod 150,001 stays between 50,000 and 200,000 bytes; i = 1 gives 57,919.
size_t fragmentSize(int i) { return 50'000 + static_cast<size_t>((i * 7919) % 150'001); }

// Requests the live stream in chunked framing and times each frame from its hand-off stamp to its
// full arrival here.
Latency measureCMAFLatency(OVLHTTPServer& server, TimedDelegate& delegate) {
    int fd = connectTo(server.port());
    std::string request = fmt::format("GET /spiegel?alias=CAST&token={}&chunked=true HTTP/1.1\r\n\r\n",
                                      server.liveStreamToken());
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::atomic<bool> stop{false};
    // The producer paces frames from its own thread; the stop flag lets it finish early when
    // reading ends.
    std::thread producer([&] {
        for (int i = 0; i < kFrames && !stop; ++i) {
            delegate.produce(platform::Bytes(fragmentSize(i), static_cast<uint8_t>(i)));
            std::this_thread::sleep_for(kFrameInterval);
        }
    });
    std::vector<double> micros;
    std::string buffer;
    char chunk[1 << 16];
    bool headerDone = false;
    // Stops after kFrames frames, or when the socket closes or fails.
    while (static_cast<int>(micros.size()) < kFrames) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        // The HTTP response header is dropped once, and everything after it is frames.
        if (!headerDone) {
            auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            buffer.erase(0, end + 4);
            headerDone = true;
        }
        while (buffer.size() >= CMAFChunkFrame::kHeaderLength) {
            // Each header byte is XORed with kScrambleKey. Bytes are read from last to first, so
            // the value is little-endian.
            auto le = [&](size_t at, int bytes) {
                uint64_t v = 0;
                for (int b = bytes - 1; b >= 0; --b)
                    v = (v << 8) | (static_cast<uint8_t>(buffer[at + static_cast<size_t>(b)]) ^ OVLCMAFResponse::kScrambleKey);
                return v;
            };
            // Offset 4 holds the 4-byte payload length and offset 8 the 8-byte hand-off time.
            size_t length = le(4, 4);
            // A frame counts only once its whole payload has arrived, so latency includes the
            // transfer of up to 200 KB.
            if (buffer.size() < CMAFChunkFrame::kHeaderLength + length) break;
            uint64_t handedOff = le(8, 8);
            micros.push_back(static_cast<double>(nowNanos() - handedOff) / 1000.0);
            buffer.erase(0, CMAFChunkFrame::kHeaderLength + length);
        }
    }
    // After the reader stops, the producer sees the flag before its next frame, so join waits at
    // most one interval.
    stop = true;
    producer.join();
    ::close(fd);
    return percentiles(micros);
}

// The same frames written straight from one thread's socket to another's: the floor.
Latency measureSocketBaseline() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Connects and accepts on one listener so both ends live in this process. connectTo already
    // sets TCP_NODELAY on the client end, and the server end gets it below.
    int client = connectTo(ntohs(addr.sin_port));
    int server = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            // Uses the same sizes and pacing as the live stream, with the same header layout but
            // unscrambled and in native byte order.
            std::string frame(CMAFChunkFrame::kHeaderLength + fragmentSize(i), 'x');
            uint64_t t = nowNanos();
            uint32_t length = static_cast<uint32_t>(fragmentSize(i));
            std::memcpy(frame.data() + 4, &length, 4);
            // The time is stamped before the send loop, so the figure covers sending, the loopback
            // and receiving.
            std::memcpy(frame.data() + 8, &t, 8);
            size_t sent = 0;
            // send may take only part of a frame; the loop sends the rest, and the writer ends on
            // error.
            while (sent < frame.size()) {
                ssize_t n = ::send(server, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(kFrameInterval);
        }
    });
    std::vector<double> micros;
    std::string buffer;
    char chunk[1 << 16];
    while (static_cast<int>(micros.size()) < kFrames) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        while (buffer.size() >= CMAFChunkFrame::kHeaderLength) {
            uint32_t length;
            uint64_t t;
            std::memcpy(&length, buffer.data() + 4, 4);
            std::memcpy(&t, buffer.data() + 8, 8);
            // As with the live stream, a frame counts only once its whole payload is in.
            if (buffer.size() < CMAFChunkFrame::kHeaderLength + length) break;
            micros.push_back(static_cast<double>(nowNanos() - t) / 1000.0);
            buffer.erase(0, CMAFChunkFrame::kHeaderLength + length);
        }
    }
    writer.join();
    ::close(client);
    ::close(server);
    ::close(listener);
    return percentiles(micros);
}

// Seconds to fetch `path` whole from `port`, or a negative value when the length is wrong.
double timedWholeDownload(uint16_t port, const std::string& path, size_t expected) {
    Client client(port);
    const auto t0 = Clock::now();
    const long long got = client.get(path, "", false);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // A wrong length gives -1, which mbps turns into 0 and the caller flags.
    return got == static_cast<long long>(expected) ? seconds : -1;
}

// The origin is nginx serving files where it runs (then nginx's proxy_pass to it is the
// yardstick), else our own HTTP server.
void measureRelay(const fs::path& root, const fs::path& dir, OVLHTTPServer& ours, std::optional<uint16_t> nginxOrigin,
                  platform::AsioRunLoop& net, const std::optional<std::string>& nginxBinary) {
    // Uses nginx as the origin when it is running, else our server's own port.
    const uint16_t originPort = nginxOrigin ? *nginxOrigin : ours.port();
    {
        std::mt19937_64 rng(7);
        std::string data(kRelayFileSize, '\0');
        // Sizes are whole MiB, so 8-byte words fill the file exactly; seed 7 keeps the content the
        // same every run.
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        std::ofstream(root / "relay.mp4", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // Registers the file with our server, as main does for movie.mp4.
    ours.URLForLocalPath((root / "relay.mp4").string());
    OVLProxyServiceConfig config;
    config.center = &platform::NotificationCenter::defaultCenter();
    config.ioContext = &net.ioContext();
    config.timerLoop = &net;
    config.gateway = std::make_shared<OVLNotifications>(net, *config.center);
    config.firstPort = 0;
    // Both port bounds are 0; the relay's actual port is read back through portNumber.
    config.lastPort = 0;
    config.listenAddress = "127.0.0.1";
    config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    config.http = std::make_shared<platform::CurlHttpClient>();
    // Empty: every receiver kind gets the default row.
    config.capabilities = OVLRendererCapabilitiesManager::create({});
    auto relay = OVLProxyServiceImpl::create(config);
    if (!relay->start()) {
        fmt::print("the relay did not start\n");
        return;
    }
    auto item = OVLMediaItem::initWithUri(fmt::format("http://127.0.0.1:{}/relay.mp4", originPort), std::string("relay"));
    item->setFilename(std::string("relay.mp4"));
    auto context = relay->createContextForMediaItem(item);
    // Keeps the path from "/proxy/" on, since the client sends only a path to the relay's loopback
    // port.
    const std::string relayPath = context->proxyURL().substr(context->proxyURL().find("/proxy/"));

    Nginx proxy;
    // The nginx proxy_pass comparison runs only when nginx is the origin and its binary is known.
    const bool proxyUp = nginxOrigin && nginxBinary && proxy.start(*nginxBinary, root, dir, originPort);
    fmt::print("\nMedia relay on loopback: {} MiB file from {} as the origin, fetched whole; "
               "{} alternating runs, median MB/s (min-max)\n", kRelayFileSize >> 20,
               nginxOrigin ? "nginx" : "our HTTP server", kRelayRuns);
    std::vector<double> direct, relayed, nginx;
    bool ok = true;
    auto mbps = [](double seconds) { return seconds > 0 ? static_cast<double>(kRelayFileSize) / 1e6 / seconds : 0; };
    // Each run fetches directly, then through the relay, then through nginx, so load changes
    // affect all three alike.
    for (int run = 0; run < kRelayRuns; ++run) {
        const double d = timedWholeDownload(originPort, "/relay.mp4", kRelayFileSize);
        const double r = timedWholeDownload(relay->portNumber(), relayPath, kRelayFileSize);
        ok = ok && d > 0 && r > 0;
        direct.push_back(mbps(d));
        relayed.push_back(mbps(r));
        if (proxyUp) {
            const double n = timedWholeDownload(proxy.port, "/relay.mp4", kRelayFileSize);
            ok = ok && n > 0;
            nginx.push_back(mbps(n));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    // min_element and max_element need a non-empty vector. direct and relayed always hold
    // kRelayRuns values, and the nginx line is printed only when it has some.
    auto line = [&](const char* name, const std::vector<double>& v) {
        fmt::print("  {:<24} {:>9.1f} ({:.1f}-{:.1f}) MB/s\n", name, median(v), *std::min_element(v.begin(), v.end()),
                   *std::max_element(v.begin(), v.end()));
    };
    line("direct from the origin", direct);
    line("through our relay", relayed);
    if (!nginx.empty()) line("through nginx proxy_pass", nginx);
    // The ratio is 0 when the denominator's median is 0.
    fmt::print("  ratio relay/direct       {:>9.2f}\n", median(direct) > 0 ? median(relayed) / median(direct) : 0);
    if (!nginx.empty())
        fmt::print("  ratio relay/nginx        {:>9.2f}\n", median(nginx) > 0 ? median(relayed) / median(nginx) : 0);
    else
        fmt::print("  nginx is not installed or did not start: no proxy_pass figure\n");
    if (!ok) fmt::print("  WARNING: some answers had the wrong length\n");
    relay->stop();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing.
    fs::remove(root / "relay.mp4", ec);
}

}  // namespace

int main() {
    bench::startBenchmark();
    // Settings and logs stay in a folder of the run's own.
    const fs::path dir = bench::quietBenchHome("orv-bench");
    if (dir.empty()) return 1;

    const fs::path root = dir / "www";
    fs::create_directories(root);
    {
        // Seed 42 makes the served file identical from run to run.
        std::mt19937_64 rng(42);
        std::string data(kFileSize, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        std::ofstream(root / "movie.mp4", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    // The name bench-net is what ourServerCpuSeconds looks for among the threads.
    platform::AsioRunLoop net("bench-net");
    net.start();
    auto delegate = std::make_shared<TimedDelegate>();
    OVLHTTPServerConfig config;
    config.center = &platform::NotificationCenter::defaultCenter();
    config.ioContext = &net.ioContext();
    config.timerLoop = &net;
    config.firstPort = 0;
    config.lastPort = 0;
    config.listenAddress = "127.0.0.1";
    config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    config.sdkDocumentRoot = [root] { return root.string(); };
    config.chromecastSupport = [] { return true; };
    config.servedFiles = std::make_shared<OVLServedFiles>();
    // Holds the delegate weakly, so the server does not keep it alive; once main's shared_ptr is
    // gone, lock returns null.
    config.delegate = [weak = std::weak_ptr<TimedDelegate>(delegate)] { return weak.lock(); };
    auto server = OVLHTTPServer::create(config);
    std::string error;
    if (!server->start(&error)) {
        fmt::print("our server did not start: {}\n", error);
        return 1;
    }
    // Registers movie.mp4 before any request for it.
    server->URLForLocalPath((root / "movie.mp4").string());

    fmt::print("File serving on loopback: {} MiB file; {} whole downloads, {} random {} KiB ranges "
               "(one keep-alive client, then {} in parallel); {} alternating runs, median (min-max)\n",
               kFileSize >> 20, kWholeFileRuns, kRangeRequests, kRangeLength >> 10, kParallelClients, kRuns);
    Nginx nginx;
    std::optional<std::string> binary = findNginx();
    // nginx figures appear only when nginx is found and starts; otherwise only our figures are
    // printed.
    bool nginxUp = binary && nginx.start(*binary, root, dir);
    if (!binary) fmt::print("  nginx is not installed: only our figures follow (make bench installs nginx-light)\n");
    else if (!nginxUp) fmt::print("  nginx is installed but did not start; see {}/error.log\n", dir.string());
    std::vector<FileFigures> ours, theirs;
    bool ok = true;
    for (int run = 0; run < kRuns; ++run) {
        ours.push_back(measureFileServing(server->port(), "/movie.mp4", ourServerCpuSeconds));
        ok = ok && ours.back().ok;
        if (nginxUp) {
            // nginx's CPU is read from the stat of its single process.
            const fs::path stat = fmt::format("/proc/{}/stat", nginx.pid);
            theirs.push_back(measureFileServing(nginx.port, "/movie.mp4", [stat] { return cpuSecondsOf(stat); }));
            ok = ok && theirs.back().ok;
        }
    }
    struct Spread {
        double median = 0, min = 0, max = 0;
    };
    // Gives the middle element of the sorted runs (the upper middle for an even count) together
    // with the minimum and maximum.
    auto spread = [](const std::vector<FileFigures>& runs, double FileFigures::*field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v.empty() ? Spread{} : Spread{v[v.size() / 2], v.front(), v.back()};
    };
    // Throughput: higher is better and the goal is ours/nginx >= 0.9; CPU: lower is better
    // and the goal is ours/nginx <= 1.2.
    auto row = [&](const char* name, double FileFigures::*field, const char* unit, bool higherIsBetter) {
        const Spread a = spread(ours, field);
        std::string line = fmt::format("  {:<26} ours {:>9.2f} ({:.2f}-{:.2f}) {}", name, a.median, a.min, a.max, unit);
        if (!theirs.empty()) {
            const Spread b = spread(theirs, field);
            const double ratio = b.median > 0 ? a.median / b.median : 0;
            // For example, ours at 900 and nginx at 1,000 req/s gives 0.90, which meets the
            // throughput goal; a CPU ratio of 1.25 misses its goal.
            const bool met = higherIsBetter ? ratio >= 0.9 : ratio <= 1.2;
            line += fmt::format("   nginx {:>9.2f} ({:.2f}-{:.2f})   ratio {:.2f} {}", b.median, b.min, b.max, ratio,
                                met ? "(goal met)" : "(goal missed)");
        }
        fmt::print("{}\n", line);
    };
    row("whole file", &FileFigures::wholeMBps, "MB/s", true);
    row("ranges, one client", &FileFigures::rangesPerSecond, "req/s", true);
    row("ranges, parallel clients", &FileFigures::parallelRangesPerSecond, "req/s", true);
    row("CPU per GB", &FileFigures::cpuPerGB, "s", false);
    row("CPU per 1,000 ranges", &FileFigures::cpuPerThousandRanges, "s", false);
    if (!ok) fmt::print("  WARNING: some answers had the wrong length\n");

    fmt::print("\nCMAF frame latency, delegate hand-off to the receiver's socket: {} frames of 50-200 KB, "
               "five a second\n", kFrames);
    Latency stream = measureCMAFLatency(*server, *delegate);
    Latency floor = measureSocketBaseline();
    fmt::print("  live stream        p50 {:>8.1f} us   p99 {:>8.1f} us\n", stream.p50, stream.p99);
    fmt::print("  plain TCP socket   p50 {:>8.1f} us   p99 {:>8.1f} us\n", floor.p50, floor.p99);
    // Ratios are printed only when the baseline produced non-zero figures.
    if (floor.p50 > 0 && floor.p99 > 0)
        fmt::print("  ratio              p50 {:>8.2f}      p99 {:>8.2f}\n", stream.p50 / floor.p50, stream.p99 / floor.p99);

    // Passes nginx's port only when nginx is serving, and measureRelay then uses it as the origin.
    measureRelay(root, dir, *server, nginxUp ? std::optional<uint16_t>(nginx.port) : std::nullopt, net, binary);

    // Our server stops and is released while the run loop still runs. The run loop stops before
    // the folder holding the files and logs is removed.
    server->stop();
    server.reset();
    net.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
