// How far the LG receiver app's latency control brings the screen-to-TV delay down, on
// virtual time. The TV (webOS 4.0, CMAF) starts 6 s behind the screen and plays at normal
// speed; once a second its app reports the position with a steady 2 s of stream buffered
// ahead of it. Before each report is taken, the sender asks for the skip advice (as the
// frame processor does from the progress notification) and drops that much stream time,
// which takes that much off the delay. No stall is reported. Prints the delay before and
// after 60 s, the total skipped and the acceptable delay and its floor at the end.
// Goal: the delay converges to the floor of the acceptable delay (1 s at the margin of 2 s)
// within one skip step, without a stall.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>

#include "BenchProcess.h"
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppServerPort.h"
#include "platform/ManualRunLoop.h"

namespace {

using namespace orv;
using namespace std::chrono_literals;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kInitialDelay = 6 * kSecond;
constexpr int64_t kBufferAhead = 2 * kSecond;
constexpr uint32_t kFps = 30;
constexpr uint32_t kKeyFrameInterval = 15;
constexpr int kSeconds = 60;

// The receiver app is always connected and takes every message.
class ConnectedAppServer final : public ReceiverAppServerPort {
public:
    bool started() const override { return true; }
    std::string ipadress() const override { return "127.0.0.1"; }
    uint16_t port() const override { return 0; }
    bool connectionEstablished() const override { return true; }
    bool send(const std::string&, const std::string&) override { return true; }
};

}  // namespace

int main() {
    bench::startBenchmark();
    if (bench::quietBenchHome("orv-bench-lg-latency").empty()) return 1;
    platform::ManualRunLoop loop;
    boost::asio::io_context idle;  // never run: the TV link stays on this machine
    std::shared_ptr<LGSRWebSocket> tvSocket;
    LGTVWSDevice::Services s;
    s.mainLoop = &loop;
    s.receiverAppID = "vuzoviz001";
    s.makeSocket = [&](const std::string& host, uint16_t port, const std::optional<std::string>&,
                       std::weak_ptr<LGSRWebSocketDelegate> delegate) {
        LGSRWebSocket::Config c;
        c.io = &idle;
        c.delegateLoop = &loop;
        c.host = host;
        c.port = port;
        tvSocket = LGSRWebSocket::create(c, std::move(delegate));
        return tvSocket;
    };
    auto appServer = std::make_shared<ConnectedAppServer>();
    s.appServer = [appServer] { return appServer; };
    s.httpServerURL = [] { return std::string("http://127.0.0.1:8080"); };
    auto device = LGTVWSDevice::initWithDictionary(
        {{"serviceId", "webOS TV"}, {"address", "127.0.0.1"}, {"UUID", "bench-tv"}, {"ZUZ", "false"}}, s);
    device->start();
    device->webSocketDidOpen(*tvSocket);
    device->webSocketDidReceiveMessage(*tvSocket,
                                       R"({"type":"hello","payload":{"deviceOSReleaseVersion":4.0}})");
    device->setTVConnectionState(true);
    device->setTVInstallationState(true);
    device->setTVLaunchState(true);
    device->setPlaybackAccelerationMarginSec(2.0);

    // The stream has run for a while when the app is told to play.
    const int64_t start = int64_t(loop.clock().nowNanos());
    loop.advance(20s);
    device->playMediaOnReceiverApp("mirror://screen", std::nullopt);
    device->processMessage({{"status", "ready"}});
    device->processMessage({{"status", "playing"}});

    uint64_t skipped = 0;
    int skips = 0;
    auto delay = [&] { return kInitialDelay - int64_t(skipped); };
    const int64_t before = delay();
    for (int second = 1; second <= kSeconds; ++second) {
        loop.advance(1s);
        const int64_t now = int64_t(loop.clock().nowNanos());
        // The advice rests on the previous report, as in the application.
        const uint64_t advice = device->durationToSkipFrameInNanoSec(uint64_t(start), skipped, kFps, kKeyFrameInterval)
                                    .value_or(0);
        if (advice > uint64_t(kSecond / kFps)) {
            skipped += advice;
            ++skips;
        }
        // The TV plays on at normal speed: its position is the stream time produced now less
        // the delay, and dropped stream time is delay it no longer has.
        const int64_t position = (now - start) - int64_t(skipped) - delay();
        const double positionSec = double(position) / 1e9;
        device->processMessage({{"status", "playing"},
                                {"position", positionSec},
                                {"buffer", positionSec + double(kBufferAhead) / 1e9}});
    }
    const auto latency = device->latency();
    const int64_t after = delay();
    fmt::print("LG latency control over {} s of virtual time (webOS 4.0, {} fps, key frame every {} frames)\n",
               kSeconds, kFps, kKeyFrameInterval);
    fmt::print("  delay before:            {:.3f} s\n", double(before) / 1e9);
    fmt::print("  delay after:             {:.3f} s\n", double(after) / 1e9);
    fmt::print("  total skipped:           {:.3f} s in {} skips\n", double(skipped) / 1e9, skips);
    fmt::print("  acceptable delay at end: {:.3f} s (floor {:.3f} s)\n", double(latency.acceptableDelay) / 1e9,
               double(latency.minAcceptableDelay) / 1e9);
    const bool converged = after >= latency.minAcceptableDelay && after <= latency.minAcceptableDelay + 250'000'000;
    fmt::print("  converged to the floor:  {}\n", converged ? "yes" : "no");
    return 0;
}
