#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Roku/RokuDevice.h"
#include "fakes/JsonLinePeer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/SourceTree.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/HttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv::fakes {

// tests/peers/roku/roku_peer.py: a Roku player with our receiver channel on loopback.
inline std::unique_ptr<JsonLinePeer> startRokuPeer(std::string* whyNot, const std::string& address = "127.0.0.1") {
    return JsonLinePeer::start({"python3", (sourceRoot() / "tests/peers/roku/roku_peer.py").string(), address},
                               whyNot);
}

// What a device tells its finder, as text: "detected <uuid> 1", "active <uuid>", "lost <uuid>".
class RecordingRokuDelegate : public RokuDeviceDelegate {
public:
    void rokuDeviceDetected(const std::shared_ptr<RokuDevice>& d, bool active) override {
        add("detected " + d->uuid().value_or("") + (active ? " 1" : " 0"));
    }
    void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& d) override {
        add("active " + d->uuid().value_or(""));
    }
    void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& d) override { add("lost " + d->uuid().value_or("")); }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The shared HTTP client, counting the answers it has handed on.
class CountingHttpClient final : public platform::HttpClient {
public:
    explicit CountingHttpClient(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
    void send(platform::HttpRequest request, Completion completion) override {
        inner_->send(std::move(request), [completion = std::move(completion), count = count_](platform::HttpResponse r) {
            completion(std::move(r));
            ++*count;
        });
    }
    int answered() const { return *count_; }

private:
    std::shared_ptr<platform::HttpClient> inner_;
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// The Roku peer, a network thread for the control socket and the device's loop on a manual
// clock. Progress notifications are kept.
class RokuPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        peer = startRokuPeer(&whyNot);
        if (!peer) ORV_PEER_UNAVAILABLE("Roku peer unavailable: " + whyNot);
        network.start();
        progressToken = centre.addObserver(
            OVLRokuProgressNotification, nullptr, [this](const platform::Notification& n) {
                std::lock_guard lock(progressMutex);
                progress.push_back(n.userInfo);
            });
    }
    void TearDown() override {
        for (auto& d : devices) d->invalidate();
        loop.runUntilIdle();
        devices.clear();
        network.stop();
        // Late HTTP answers may still be on their way to the loop.
        waitUntil([&] { return loop.runUntilIdle() == 0; }, std::chrono::milliseconds(300), std::chrono::milliseconds(50));
    }

    RokuDevice::Environment environment() {
        RokuDevice::Environment env;
        env.center = &centre;
        env.http = http;
        env.ioContext = &network.ioContext();
        env.loop = &loop;
        env.rokuAppID = "483617";
        env.ecpPort = peer->ready()["ecpPort"].get<uint16_t>();
        env.controlPort = peer->ready()["controlPort"].get<uint16_t>();
        env.hlsProxyURL = [](const std::string& url) { return "http://127.0.0.1:9/hlswrapper/x.m3u8?src=" + url; };
        env.senderInfo = []() -> std::optional<ReceiverAppInfo> { return ReceiverAppInfo{}; };
        return env;
    }
    std::string ecpURL() const {
        return "http://127.0.0.1:" + std::to_string(peer->ready()["ecpPort"].get<int>()) + "/";
    }
    std::shared_ptr<RokuDevice> makeDevice(const std::string& uuid = "roku-1") {
        OVLRendererDevice record;
        record.setUuid(uuid);
        record.setFriendlyName("Peer Roku");
        record.setManufacturer("Roku");
        record.setLocation(ecpURL());
        auto device = RokuDevice::initWithDevice(record, delegate, environment());
        devices.push_back(device);
        return device;
    }

    // Runs the loop until `done` holds; the network and the peer work in real time.
    template <class F>
    bool pumpUntil(F done, std::chrono::milliseconds limit = kPatience) {
        return waitUntil(
            [&] {
                seen = http->answered();
                loop.runUntilIdle();
                return done();
            },
            limit, std::chrono::milliseconds(5));
    }
    // Waits for the next HTTP answer the test has not seen yet to reach the loop, then runs
    // the loop.
    bool answer() {
        const bool came = waitUntil([&] { return http->answered() > seen; });
        seen = http->answered();
        loop.runUntilIdle();
        return came;
    }
    // Lets whatever is under way arrive, for a short real time.
    void settle() {
        waitUntil(
            [&] {
                loop.runUntilIdle();
                return false;
            },
            std::chrono::milliseconds(100), std::chrono::milliseconds(5));
        seen = http->answered();
        loop.runUntilIdle();
    }
    size_t requestsFor(const std::string& target) const {
        size_t n = 0;
        for (const auto& e : peer->eventsNamed("request")) n += e["target"] == target;
        return n;
    }
    // The count of requests for `target`, once the peer's report of the `atLeast`th has come
    // in (its reports may trail its answers).
    size_t requestsSeen(const std::string& target, size_t atLeast) const {
        waitUntil([&] { return requestsFor(target) >= atLeast; });
        return requestsFor(target);
    }
    // Every byte the control connection received, in order.
    std::string controlBytes() const {
        std::string all;
        for (const auto& e : peer->eventsNamed("control")) all += e["data"].get<std::string>();
        return all;
    }
    std::vector<platform::ValueDictionary> progressSoFar() {
        std::lock_guard lock(progressMutex);
        return progress;
    }

    // Where the devices made here post, and the test hears them.
    platform::NotificationCenter centre;
    std::unique_ptr<JsonLinePeer> peer;
    std::shared_ptr<CountingHttpClient> http = std::make_shared<CountingHttpClient>(std::make_shared<platform::CurlHttpClient>());
    int seen = 0;
    platform::AsioRunLoop network{"roku-net"};
    platform::ManualRunLoop loop;
    std::shared_ptr<RecordingRokuDelegate> delegate = std::make_shared<RecordingRokuDelegate>();
    std::vector<std::shared_ptr<RokuDevice>> devices;
    platform::NotificationCenter::Subscription progressToken;
    std::mutex progressMutex;
    std::vector<platform::ValueDictionary> progress;
};

}  // namespace orv::fakes
