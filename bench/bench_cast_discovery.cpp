// Time from the start of Cast discovery to the first Cast receiver in the registry, against
// the independent mDNS responder in a network namespace of our own. Prints p50 over 20 runs.
// Goal: under 1 s. The description fetch is answered at once by a stub client, so the
// figure is the mDNS browse and resolve plus the hand-over to the registry.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "BenchProcess.h"
#include "../tests/fakes/MDNSResponderPeer.h"
#include "../tests/fakes/NetworkNamespace.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "platform/AsioRunLoop.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"

using namespace orv;
using namespace std::chrono;

namespace {

class DescriptionStub final : public platform::HttpClient {
public:
    void send(platform::HttpRequest, Completion completion) override {
        // probes_ counts every request, and the post-increment lets only the first one through, so
        // later requests get no completion at all.
        if (probes_++ > 0) return;  // heartbeats stay unanswered; the run ends before they matter
        platform::HttpResponse response;
        response.status = 200;
        const std::string body =
            "<root><device><friendlyName>Bench TV</friendlyName><UDN>uuid:bench-1</UDN></device></root>";
        response.body.assign(body.begin(), body.end());
        completion(std::move(response));
    }

private:
    int probes_ = 0;
};

}  // namespace

int main() {
    bench::startBenchmark();
    OVLLogger::instance().setStderrLoggingEnabled(false);
    // With 20 runs the printed p50 is runs[10], the upper of the two middle values; with 3 short
    // runs it is runs[1], the true median.
    const int count = bench::shortRun() ? 3 : 20;
    std::string error;
    auto ns = fakes::NetworkNamespace::create(&error);
    // A null namespace reports the creation error; a namespace without loopback multicast reports
    // that instead.
    if (!ns || !ns->enableLoopbackMulticast()) {
        std::fprintf(stderr, "bench_cast_discovery: %s\n", ns ? "no loopback multicast" : error.c_str());
        return 1;
    }
    auto responder = fakes::MDNSResponderPeer::start(
        *ns,
        R"({"port":5353,"group":"224.0.0.251","interface":"127.0.0.1","services":[)"
        R"({"name":"Bench TV","host":"bench.local","port":8009,"addresses":["127.0.0.1"]}]})",
        &error);
    if (!responder) {
        std::fprintf(stderr, "bench_cast_discovery: %s\n", error.c_str());
        return 1;
    }

    // Controller and registry work is posted to "main", while the scanner's sockets use the
    // io_context of "net".
    platform::AsioRunLoop main("main");
    platform::AsioRunLoop net("net");
    main.start();
    net.start();

    std::vector<double> runs;
    // Each run builds a fresh registry and controller, so a receiver found in an earlier run
    // cannot end this one early.
    for (int run = 0; run < count; ++run) {
        std::mutex mutex;
        std::condition_variable found;
        bool done = false;
        OVLMediaControllerWrapper::Services services;
        services.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        services.isMediaRendererSupportLimited = [] { return false; };
        services.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        auto registry = OVLMediaControllerWrapper::create(nullptr, services);
        // Any change to the device list counts as the first receiver arriving.
        auto sub = registry->observeDevicesList([&](const auto&) {
            std::lock_guard lock(mutex);
            done = true;
            found.notify_all();
        });
        ChromecastController::Options options;
        options.center = &platform::NotificationCenter::defaultCenter();
        options.scanner.ioContext = [&] { return &net.ioContext(); };
        options.scanner.interfaceAddresses = {"127.0.0.1"};
        options.deviceEnvironment = {std::make_shared<DescriptionStub>(), 8008, &main};
        options.loop = &main;
        options.gateway = std::make_shared<OVLNotifications>(main, *options.center);
        options.registry = [registry] { return registry; };
        auto controller = ChromecastController::create(options);

        // The clock starts before the post, so each figure also includes the wait for the main
        // loop to pick up the task.
        const auto start = steady_clock::now();
        main.postAndWait([&] {
            // The scan is started inside the namespace scope on the main loop's thread, where the
            // responder can be reached.
            fakes::NetworkNamespace::Scope inside(*ns);
            controller->scanChromecastDevices();
        });
        std::unique_lock lock(mutex);
        // The predicate catches a notification that came before the wait began; after 10 s the
        // whole benchmark exits with failure.
        if (!found.wait_for(lock, seconds(10), [&] { return done; })) {
            std::fprintf(stderr, "bench_cast_discovery: run %d found nothing in 10 s\n", run);
            return 1;
        }
        runs.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        // The lock is released before posting to the main loop, where clearing the list may run
        // the observer, which takes the same mutex.
        lock.unlock();
        // Scanning stops and the list is cleared before this run's controller and registry go out
        // of scope.
        main.postAndWait([&] {
            controller->stopScanningChromecastDevices();
            controller->clearDeviceList();
        });
    }
    // Once sorted, front and back are the min and max and the middle element is the p50.
    std::sort(runs.begin(), runs.end());
    std::printf("cast discovery to registry: p50 %.1f ms, min %.1f ms, max %.1f ms over %zu runs (goal < 1000 ms)\n",
                runs[runs.size() / 2], runs.front(), runs.back(), runs.size());
    main.stop();
    net.stop();
    return 0;
}
