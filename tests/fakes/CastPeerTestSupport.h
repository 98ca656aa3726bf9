/*
 * Shared pieces for Cast tests. EventLog collects events from other threads in order and lets a
 * test wait, up to a bound, for the ones it expects. The recording delegate and channel write into
 * it, and WireMessage turns the peer's messages into values a test can compare. The fixture starts
 * a castv2 receiver peer and then a network thread, and it keeps timers on a loop that only the
 * test advances. installCastPlayPath builds a registry whose renderers can play on Cast through a
 * given controller.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/ChromecastDevice.h"
#include "OVLDLNA/Cast/OCCastChannel.h"
#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/PeerAvailability.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/HTTPTestSupport.h"
#include "OVLDLNA/Cast/OCDeviceManager.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLPlayerCapabilitiesCache.h"
#include "fakes/CastV2Receiver.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/CurlHttpClient.h"

namespace orv::fakes {

// Things that happen on other threads, in order, with a bounded wait for the next ones.
class EventLog {
public:
    // Notifies while still holding the lock, so a waiter checks the list with this event already
    // in it.
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Returns false if fewer than `count` events arrived before the timeout; events already in the
    // log count toward it.
    bool waitForCount(size_t count, std::chrono::seconds timeout = kPatience) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    bool waitFor(const std::string& event, std::chrono::seconds timeout = kPatience) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e == event) return true;
            return false;
        });
    }
    // Counts exact matches only: with "a", "b", "a" logged, count("a") is 2.
    size_t count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& e : events_) n += e == event;
        return n;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Joins domain, code and description with slashes, so domain "net", code 7 and description "x"
// give "net/7/x"; with no error it gives "none".
inline std::string describe(const std::optional<OCError>& error) {
    return error ? error->domain + "/" + std::to_string(error->code) + "/" + error->localizedDescription
                 : "none";
}

class RecordingDeviceManagerDelegate : public OCDeviceManagerDelegate {
public:
    void deviceManagerDidConnect(const std::shared_ptr<OCDeviceManager>& manager) override {
        // The suffix is added only when the manager reports being on its work queue, so waiting
        // for "connected on work queue" is not satisfied by a connect reported from another
        // thread.
        log.add(std::string("connected") + (manager->isOnWorkQueue() ? " on work queue" : ""));
    }
    void deviceManagerDidFailToConnectWithError(const std::shared_ptr<OCDeviceManager>&,
                                                const std::optional<OCError>& error) override {
        log.add("failed " + describe(error));
    }
    void deviceManagerDidDisconnectWithError(const std::shared_ptr<OCDeviceManager>&,
                                             const std::optional<OCError>& error) override {
        // The thread is stored before the log entry is added, so a test that has waited for the
        // "disconnected" entry can then read the thread.
        disconnectThread = std::this_thread::get_id();
        log.add("disconnected " + describe(error));
    }
    EventLog log;
    std::thread::id disconnectThread;
};

// A channel that keeps every payload it is handed.
class RecordingChannel : public OCCastChannel {
public:
    explicit RecordingChannel(std::string ns) : OCCastChannel(std::move(ns)) {}
    void didReceiveTextMessage(const std::string& message) override { received.add(message); }
    EventLog received;
};

// A peer message reduced to what the tests compare: namespace, ids and the parsed payload.
struct WireMessage {
    std::string ns, source, destination;
    nlohmann::json payload;
    // Empty when the payload is not a JSON object, for example when its data failed to parse;
    // wireMessages parses without exceptions, so bad data gives a discarded value instead of
    // throwing.
    std::string type() const { return payload.is_object() ? payload.value("type", "") : ""; }
};

inline std::vector<WireMessage> wireMessages(const CastV2Receiver& peer) {
    std::vector<WireMessage> out;
    for (const auto& m : peer.messages()) {
        // Keeps the peer's order, so the last message of a type in the list is the latest one.
        out.push_back({m["namespace"], m["source"], m["destination"],
                       nlohmann::json::parse(m["data"].get<std::string>(), nullptr, false)});
    }
    return out;
}

// A network thread, a timer loop driven by the test, and a castv2 receiver to talk to.
class CastPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        peer = CastV2Receiver::start(&whyNot);
        // The network thread is started only after the peer; when the peer cannot start, the
        // reason it gave is passed to ORV_PEER_UNAVAILABLE.
        if (!peer) ORV_PEER_UNAVAILABLE("Cast V2 peer unavailable: " + whyNot);
        network.start();
    }

    // Nothing may run on the network thread once the test's objects start going away.
    void TearDown() override {
        network.stop();
        manager.reset();
    }

    std::shared_ptr<OCDeviceManager> makeManager(uint16_t port) {
        auto device = std::make_shared<OCDevice>("127.0.0.1", port);
        // The manager works on the fixture's network thread and its timers, so its timeouts fire
        // only when the test advances `timers`.
        auto m = OCDeviceManager::create(device, "com.orvanelle.tests", {&network.ioContext(), &timers});
        m->setDelegate(delegate);
        return m;
    }

    // Connects to the peer and waits for the opening PING and CONNECT to arrive there.
    void connect() {
        manager = makeManager(peer->port());
        manager->connect();
        // Both the delegate's report and the peer's receipt of two messages must arrive, each
        // within the default patience.
        ASSERT_TRUE(delegate->log.waitFor("connected on work queue"));
        ASSERT_TRUE(peer->waitForMessages(2));
    }

    // Waits until the peer has seen `count` messages in all.
    bool waitForWire(size_t count) { return peer->waitForMessages(count); }

    // A Cast controller on this test's network and timers that hands out `server`'s URLs.
    std::shared_ptr<ChromecastController> makeController(TestServer& server) {
        ChromecastController::Options o;
        o.center = &platform::NotificationCenter::defaultCenter();
        // Asked on demand and returns the running network's context, the same one the connections
        // use.
        o.scanner.ioContext = [this] { return &network.ioContext(); };
        o.connectionFactory = OCDeviceManagerConnection::factory({&network.ioContext(), &timers});
        o.clientPackageName = "com.orvanelle.tests";
        o.loop = &timers;
        o.deviceEnvironment.http = std::make_shared<platform::CurlHttpClient>();
        o.httpServerURL = [&server] { return std::optional<std::string>(server.url("")); };
        o.liveStreamToken = [&server] { return server.server->liveStreamToken(); };
        // The controller is given no registry; the lambda always answers null.
        o.registry = [] { return nullptr; };
        // Posts through the test's timer loop, so its notifications are delivered only when the
        // test runs that loop.
        o.gateway = std::make_shared<OVLNotifications>(*o.loop, *o.center);
        return ChromecastController::create(o);
    }

    // The peer as a Cast receiver record: "Peer", alias "CAST", uuid "cast-peer".
    std::shared_ptr<ChromecastDevice> peerDevice(const std::shared_ptr<ChromecastController>& controller) {
        auto gck = std::make_shared<OCDevice>("127.0.0.1", peer->port());
        gck->setFriendlyName("Peer");
        auto device = ChromecastDevice::initWithDevice(gck, controller, {nullptr, 8008, &timers});
        device->setAlias(std::string("CAST"));
        device->setUuid(std::string("cast-peer"));
        return device;
    }

    std::unique_ptr<CastV2Receiver> peer;
    platform::AsioRunLoop network{"CastTestNet"};
    platform::ManualRunLoop timers;
    std::shared_ptr<RecordingDeviceManagerDelegate> delegate =
        std::make_shared<RecordingDeviceManagerDelegate>();
    std::shared_ptr<OCDeviceManager> manager;
};

// What the SDK's root hands the renderers for playing on Cast (the Cast switch, the
// controller, the playback task, the main loop), and a registry holding `device`.
inline std::shared_ptr<OVLMediaControllerWrapper> installCastPlayPath(
    const std::shared_ptr<ChromecastController>& controller, const std::shared_ptr<ChromecastDevice>& device,
    platform::RunLoop& mainLoop) {
    // The renderers' registry lambda reads a weak reference that is filled only once the registry
    // exists below. Until then it returns null, and holding the registry weakly means the
    // renderers do not keep it alive.
    auto registryRef = std::make_shared<std::weak_ptr<OVLMediaControllerWrapper>>();
    OVLMediaRenderer::Services rendererServices;
    rendererServices.center = &platform::NotificationCenter::defaultCenter();
    rendererServices.mainLoop = &mainLoop;
    rendererServices.gateway = std::make_shared<OVLNotifications>(mainLoop, *rendererServices.center);
    rendererServices.chromecastSupport = [] { return true; };
    rendererServices.chromecastController = controller;
    OVLPlaybackTask::Services tasks;
    // Playback tasks and their HLS client use a fake HTTP client, while the controller keeps its
    // own.
    tasks.http = std::make_shared<FakeHttpClient>();
    tasks.hlsClient = std::make_shared<OVLHLSClient>(tasks.http);
    rendererServices.makePlaybackTask = OVLPlaybackTask::maker(std::move(tasks));
    rendererServices.registry = [registryRef] { return registryRef->lock(); };
    rendererServices.capabilities = OVLRendererCapabilitiesManager::create({});
    OVLMediaControllerWrapper::Services s;
    s.playerCapabilities = std::make_shared<OVLPlayerCapabilitiesCache>(rendererServices.capabilities);
    // Each renderer gets a copy of the same services and is created with no actions object.
    s.makeRenderer = [rendererServices](const std::shared_ptr<OVLRendererDevice>& d, std::shared_ptr<UPnPDeviceData>) {
        return OVLMediaRenderer::initWithRendererDevice(d, std::shared_ptr<OVLMediaControllerActions>(), nullptr,
                                                        rendererServices);
    };
    s.chromecastController = controller;
    // Every device counts as supported with no limits and no workaround, so the registry accepts
    // the peer without checking its model.
    s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
    s.isMediaRendererSupportLimited = [] { return false; };
    s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
    s.chromecastSupport = [] { return true; };
    s.mainLoop = &mainLoop;
    s.gateway = rendererServices.gateway;
    auto registry = OVLMediaControllerWrapper::create(nullptr, s);
    // The engine is attached and the weak reference filled before the device is added, so a
    // renderer made for `device` can already reach the registry.
    registry->attachUPnPEngine(std::make_shared<FakeUPnPEngine>());
    *registryRef = registry;
    registry->addMediaRenderer(device);
    return registry;
}

}  // namespace orv::fakes
