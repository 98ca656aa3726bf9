// The relay media pump through the Node test relay on 127.0.0.1: moving content (ffplay
// showing testsrc2) on a private 1920 x 1080 X server at 30 frames a second, the engine's
// CMAF fragments pumped at one 10,000-byte message per 20 ms to a player peer that
// reassembles them. Prints the media rate delivered, the rate the pacing can carry, the
// whole frames dropped by the pump's bound, the queue depth over the run (first and second
// half, to show it does not grow) and the added latency (fragment handed to the pump ->
// reassembled at the player) as p50/p95. A second run feeds 1080p30-sized frames at a rate
// the pacing carries (2.1 Mbit/s, a key frame every 2 s) through the same path.
// Goal: queue depth bounded over the run and p50 latency under 200 ms at the carried rate.
//
// ORV_RELAY_BENCH_SECONDS sets the length of each run (default 60).

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "../tests/fakes/FakeCloudRelay.h"
#include "../tests/fakes/MirroringSessionHarness.h"
#include "../tests/fakes/RecordingRegistryPort.h"
#include "../tests/fakes/WaitUntil.h"
#include "../tests/fakes/XvfbServer.h"
#include "LiveBenchSession.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"
#include "platform/SerialQueue.h"

extern char** environ;

namespace {

using namespace orv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1920, kHeight = 1080;

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Passes the engine's pulls on and notes when each fragment reached the pump.
struct TimingDelegate final : OVLStreamingDelegate {
    std::weak_ptr<MirroringEngine> engine;
    std::mutex mutex;
    std::map<int64_t, int64_t> produced;  // fragment sequence number -> microseconds

    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) override {
        auto e = engine.lock();
        if (!e) return false;
        return e->readCMAFFragmentsOfMaxLength(maxLength, [this, completion](CMAFPullStatus status, CMAFFragment f) {
            if (status == CMAFPullStatus::Fragment) {
                std::lock_guard lock(mutex);
                produced[f.sequenceNumber] = nowUs();
            }
            completion(status, std::move(f));
        });
    }
    void willStartCMAFStream() override {
        if (auto e = engine.lock()) e->willStartCMAFStream();
    }
};

// Frames of a 1080p30 stream the pacing can carry, made in real time: one fragment a frame.
struct CarriedRateStream final : OVLStreamingDelegate {
    std::mutex mutex;
    std::deque<CMAFFragment> ready;
    CMAFCompletion parked;
    std::map<int64_t, int64_t> produced;
    std::atomic<bool> running{true};
    std::thread producer;

    CarriedRateStream() {
        producer = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (int64_t n = 1; running; ++n) {
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
                CMAFFragment f;
                f.sequenceNumber = n;
                f.startCTS = n * 33333;
                f.duration = 33333;
                f.flags = (n % 60 == 1) ? CMAFFragmentFlagKeyFrame : 0;
                // One message for a P frame with its header, seven for a key frame.
                f.data.assign(f.flags ? 60000 : 8000, uint8_t(n));
                deliver(std::move(f));
            }
        });
    }
    ~CarriedRateStream() override {
        running = false;
        producer.join();
    }
    void deliver(CMAFFragment f) {
        CMAFCompletion completion;
        {
            std::lock_guard lock(mutex);
            if (!parked) {
                ready.push_back(std::move(f));
                return;
            }
            completion = std::exchange(parked, nullptr);
            produced[f.sequenceNumber] = nowUs();
        }
        completion(CMAFPullStatus::Fragment, std::move(f));
    }
    bool readCMAFFragmentsOfMaxLength(uint64_t, CMAFCompletion completion) override {
        CMAFFragment f;
        {
            std::lock_guard lock(mutex);
            if (ready.empty()) {
                parked = std::move(completion);
                return true;
            }
            f = std::move(ready.front());
            ready.pop_front();
            produced[f.sequenceNumber] = nowUs();
        }
        completion(CMAFPullStatus::Fragment, std::move(f));
        return true;
    }
};

template <typename T>
T percentile(std::vector<T> v, double p) {
    if (v.empty()) return T();
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The relay link's network thread, stopped and joined on every way out of main.
struct NetworkThread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~NetworkThread() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

int main() {
    bench::startBenchmark();
    double seconds = bench::shortRun() ? 4 : 60;
    if (const char* s = std::getenv("ORV_RELAY_BENCH_SECONDS")) seconds = std::max(20.0, std::atof(s));
    // Settings and logs stay in a folder of the run's own.
    const fs::path dir = bench::quietBenchHome("orv-relay-bench");
    if (dir.empty()) return 1;

    std::string error;
    auto relay = fakes::FakeCloudRelay::start(&error);
    if (!relay) {
        fmt::print(stderr, "bench_relay_pump: {}\n", error);
        return 1;
    }
    fakes::FakeCloudRelay::Player p;
    p.session = "bench";
    p.uuid = "bench-player";
    p.cmaf = true;
    auto player = relay->startPlayer(p, &error);
    if (!player) {
        fmt::print(stderr, "bench_relay_pump: {}\n", error);
        return 1;
    }

    auto x = fakes::XvfbServer::start(kWidth, kHeight);
    if (!x) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    x->exportDisplay();
    bench::BackgroundChild content("ffplay", {"ffplay", "-hide_banner", "-loglevel", "quiet", "-f", "lavfi", "-i",
                                              fmt::format("testsrc2=size={}x{}:rate=30", kWidth, kHeight), "-fs",
                                              "-an", "-noborder"});
    std::this_thread::sleep_for(1500ms);

    auto audio = std::make_shared<fakes::MirroringSessionHarness::NoSound>();
    bench::LiveBenchSession session("ZUZ", true, dir / "docroot", fakes::MirroringSessionHarness::sessionPipeline({}, audio));
    auto timing = std::make_shared<TimingDelegate>();
    timing->engine = session.engine;

    NetworkThread network;
    auto& io = network.io;
    platform::SerialQueue relayQueue("queue_identifier");
    platform::SerialQueue pullQueue("ZUZMediaPumpQueue");
    fakes::RecordingRegistryPort registry;
    std::shared_ptr<ZUZDevice> target;

    ZUZFinderImpl::Config config;
    config.endpoint = relay->endpoint();
    config.extraCAFile = relay->caFile();
    ZUZFinderImpl::Services s;
    s.relayQueue = &relayQueue;
    s.linkFactory = [&io, url = config.endpoint, ca = config.extraCAFile](ZUZRelayLink::Listener listener) {
        return ZUZRelaySocket::create({&io, url, ca}, std::move(listener));
    };
    s.mainLoop = &relayQueue;
    s.registry = &registry;
    s.device.pump.timerLoop = &relayQueue;
    s.device.pump.pullLoop = &pullQueue;
    std::mutex sourceMutex;
    std::shared_ptr<OVLStreamingDelegate> source = timing;
    s.device.pump.delegate = [&]() -> std::shared_ptr<OVLStreamingDelegate> {
        std::lock_guard lock(sourceMutex);
        return source;
    };
    auto finder = ZUZFinderImpl::create(config, s);
    finder->start();
    finder->connectToDeviceWithSessionID("bench");
    if (!fakes::waitUntil([&] { return registry.count("add") > 0; }, 10s)) {
        fmt::print(stderr, "bench_relay_pump: the player never joined\n");
        return 1;
    }
    {
        std::lock_guard lock(registry.mutex);
        target = std::dynamic_pointer_cast<ZUZDevice>(registry.added.back());
    }
    if (!session.start(error)) {
        fmt::print(stderr, "bench_relay_pump: {}\n", error);
        return 1;
    }
    target->playMedia("mirror://OurScreen", std::nullopt);
    if (fakes::waitUntil([&] { return !player->eventsNamed("frame").empty(); }, 20s)) {
        session.rig.transportState.setAlways(1);
        session.rig.mainLoop.runUntilIdle();
    } else {
        fmt::print(stderr, "bench_relay_pump: no frame reached the player within 20 s\n");
    }

    // One run: queue depth sampled every second, then what the player reassembled.
    auto measure = [&](const char* title, std::map<int64_t, int64_t>& produced, std::mutex& producedMutex,
                       size_t firstEvent) {
        std::vector<size_t> depth, depthBytes;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            std::this_thread::sleep_for(1s);
            session.rig.mainLoop.runUntilIdle();
            if (auto pump = target->streamer()) {
                depth.push_back(pump->pendingMessages());
                depthBytes.push_back(pump->queuedBytes());
            }
        }
        const auto pump = target->streamer();
        const uint64_t dropped = pump ? pump->droppedUnits() : 0;
        target->stopMedia();

        std::vector<double> latencyMs;
        uint64_t bytes = 0;
        int64_t firstUs = 0, lastUs = 0;
        const auto frames = player->eventsNamed("frame");
        {
            std::lock_guard lock(producedMutex);
            for (size_t i = firstEvent; i < frames.size(); ++i) {
                const auto& e = frames[i];
                const int64_t recv = e.value("recvUs", int64_t(0));
                if (!firstUs) firstUs = recv;
                lastUs = recv;
                bytes += e.value("bytes", uint64_t(0));
                auto it = produced.find(e.value("sequence", int64_t(-1)));
                if (it != produced.end()) latencyMs.push_back(double(recv - it->second) / 1000.0);
            }
        }
        if (std::getenv("ORV_RELAY_BENCH_VERBOSE"))
            for (size_t i = firstEvent; i < frames.size(); ++i) fmt::print(stderr, "{}\n", frames[i].dump());
        const double span = double(lastUs - firstUs) / 1e6;
        const size_t half = depth.size() / 2;
        const std::vector<size_t> firstHalf(depth.begin(), depth.begin() + long(half));
        const std::vector<size_t> secondHalf(depth.begin() + long(half), depth.end());
        auto most = [](const std::vector<size_t>& v) { return v.empty() ? size_t(0) : *std::max_element(v.begin(), v.end()); };

        fmt::print("relay pump, {}: {:.0f} s through the Node relay on 127.0.0.1\n", title, seconds);
        fmt::print("  pacing carries   {:.0f} kbit/s of media (one {}-byte piece per {} ms)\n",
                   double(OONCMAFStreamer::kPieceSize) * 8 / 20.0, OONCMAFStreamer::kPieceSize, 20);
        fmt::print("  delivered        {:.0f} kbit/s of media over {:.1f} s ({} fragments)\n",
                   span > 0 ? double(bytes) * 8 / span / 1000 : 0.0, span, latencyMs.size());
        fmt::print("  dropped          {} whole fragments\n", dropped);
        fmt::print("  queue depth      max {} messages in the first half, {} in the second; at most {} bytes "
                   "(bound {} bytes or 2 s)\n",
                   most(firstHalf), most(secondHalf), most(depthBytes), OONCMAFStreamer::kMaxQueuedBytes);
        fmt::print("  added latency    p50 {:.0f} ms, p95 {:.0f} ms (goal: p50 under 200 ms)\n",
                   percentile(latencyMs, 0.5), percentile(latencyMs, 0.95));
        std::fflush(stdout);
    };
    measure(fmt::format("engine, moving content at {}x{}, 30 frames/s", kWidth, kHeight).c_str(), timing->produced,
            timing->mutex, 0);

    // The same path at a rate the pacing carries.
    session.shutDown();
    auto carried = std::make_shared<CarriedRateStream>();
    {
        std::lock_guard lock(sourceMutex);
        source = carried;
    }
    const size_t before = player->eventsNamed("frame").size();
    target->playMedia("mirror://OurScreen", std::nullopt);
    measure("1080p30-sized frames at 2.1 Mbit/s", carried->produced, carried->mutex, before);

    finder->disconnectWS();
    carried.reset();
    content.stop();
    return 0;
}
