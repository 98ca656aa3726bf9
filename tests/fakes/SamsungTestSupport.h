/*
 * Provides the fixture for Samsung websocket-device tests: a websocket server bound to loopback, a
 * scripted Python TV REST peer, a manual main loop and a private notification centre. Call start
 * first: it checks the peer can run, launches it, builds the server on two loopback ports and
 * pumps the loop until the server reports started. Devices made afterwards get services() and the
 * recording delegate. Tests then script the peer's answers, count the requests it saw and read the
 * notifications recorded from the centre.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Samsung/SAMSUNGWSDevice.h"
#include "OVLDLNA/Families/Samsung/WSDeviceDelegate.h"
#include "OVLDLNA/Server/WSServer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PythonPeer.h"
#include "fakes/RecordingRegistryPort.h"
#include "fakes/ReceiverAppTestSupport.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv::fakes {

// The finder's side of a device, recorded.
class RecordingWSDeviceDelegate final : public WSDeviceDelegate {
public:
    // Only counts detections; the device and the active flag are ignored.
    void WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>&, bool) override { ++detected; }
    void WSDeviceRemoved(const std::shared_ptr<SAMSUNGWSDevice>&) override { ++removed; }
    // Besides counting, it marks the device as the active one, as a finder would when a device
    // becomes active.
    void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) override {
        ++active;
        device->setIsActiveWSDevice(true);
    }
    int detected = 0, removed = 0, active = 0;
};

// What a Samsung device works with: the websocket server on loopback, a scripted TV REST
// peer (which also serves as the sender directory), a manual main loop and its own centre.
class SamsungRig {
public:
    // The network thread runs for the rig's whole life, because the server's sockets use its io
    // context.
    SamsungRig() { network.start(); }
    // Teardown order matters: devices go before the server they use, and the server goes before
    // the network thread that drives its sockets stops.
    ~SamsungRig() {
        devices.clear();
        server.reset();
        network.stop();
    }

    // False (with `error`) when a peer cannot start.
    bool start(std::string* error) {
        // A missing websockets module is reported as a reason, not a failure, so the caller can
        // treat the peer as unavailable.
        if (!PythonPeer::hasModule("websockets")) {
            *error = "python3-websockets is not installed (scripts/install-deps)";
            return false;
        }
        tv = PythonPeer::start("samsung-tv/rest.py", {"--address", "127.0.0.1"}, error);
        if (!tv) return false;
        // The peer's latest report carries its listening port; a report without one gives 0.
        tvPort = static_cast<uint16_t>(tv->seen.back().value("port", 0));
        ports = std::make_unique<PortRun>(2);
        ports->releaseFrom(0);
        WSServer::Config config;
        config.ioContext = &network.ioContext();
        config.mainLoop = &loop;
        config.minPort = ports->first;
        // Exactly two ports, first and first + 1, are offered to the server.
        config.maxPort = static_cast<uint16_t>(ports->first + 1);
        config.wifiIPAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        config.registry = &registry;
        config.center = &center;
        server = WSServer::create(std::move(config));
        // Recorded as name plus user info, in the order they arrive, so postedNames can filter
        // them later.
        notifications = center.addObserver("", nullptr, [this](const platform::Notification& n) {
            posted.push_back({n.name, n.userInfo});
        });
        // True only once the server has started within pumpUntil's limit; otherwise the caller
        // should treat the rig as unusable.
        return pumpUntil(loop, [&] { return server->started(); });
    }

    SAMSUNGWSDevice::Services services() {
        SAMSUNGWSDevice::Services s;
        s.mainLoop = &loop;
        s.http = http;
        // Handed as a call, not a pointer, so a device reads whatever `server` holds at the time
        // of use.
        s.server = [this] { return server; };
        s.center = &center;
        s.tvPort = tvPort;
        s.senderDirectoryURL = directory;
        s.httpServerURL = [] { return std::string("http://127.0.0.1:8080"); };
        s.liveStreamToken = [] { return std::string("tok"); };
        s.receiverAppInfo = appInfo;
        s.registry = &registry;
        return s;
    }

    std::shared_ptr<SAMSUNGWSDevice> makeDevice(const std::string& dlnaUUID = "uuid:dlna-1") {
        auto record = OVLRendererDevice::initWithFriendlyName("Living Room TV", "UE55", "1.0", std::nullopt, dlnaUUID,
                                                              std::nullopt);
        record->setHost("127.0.0.1");
        record->setProductCap("Y2019,TIZEN,UHD_SCREEN");
        auto device = SAMSUNGWSDevice::initWithDevice(*record, delegate, services());
        // Kept so each device lives until the rig's destructor clears it ahead of the server.
        devices.push_back(device);
        return device;
    }

    bool script(const std::string& method, const std::string& path, int status, const std::string& body,
                bool silent = false) {
        // Tells the peer how to answer the next request for this method and path; the silent flag
        // is passed on unchanged.
        return tv->command({{"cmd", "answer"}, {"method", method}, {"path", path}, {"status", status},
                            {"body", body}, {"silent", silent}});
    }

    std::optional<nlohmann::json> waitForRequest(const std::string& method, const std::string& path) {
        return tv->waitFor(
            [&](const nlohmann::json& e) {
                return e.value("event", "") == "request" && e.value("method", "") == method &&
                       e.value("path", "") == path;
            });
    }

    int requestsSeen(const std::string& method, const std::string& path) {
        // drain pulls in the reports still waiting, so the count covers every matching request
        // seen so far, not only new ones.
        tv->drain();
        int n = 0;
        for (const auto& e : tv->seen)
            if (e.value("event", "") == "request" && e.value("method", "") == method && e.value("path", "") == path) ++n;
        return n;
    }

    // The "status" or "ErrorCode" of each notification of that name.
    std::vector<std::string> postedNames(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [n, info] : posted)
            if (n == name) out.push_back(info["status"].stringValue() + info["ErrorCode"].stringValue());
        return out;
    }

    // Paths the peer is scripted on and checked for, through script, waitForRequest and
    // requestsSeen.
    static constexpr const char* kCheckPath = "/api/v2/applications/Kq7WdLx3Pe.Orvanelle";
    static constexpr const char* kStorePath = "/api/v2/applications/3202604918357";

    platform::AsioRunLoop network{"samsung-test-network"};
    platform::ManualRunLoop loop;
    platform::NotificationCenter center;
    platform::NotificationCenter::Subscription notifications;
    std::vector<std::pair<std::string, platform::ValueDictionary>> posted;
    std::shared_ptr<platform::HttpClient> http = std::make_shared<platform::CurlHttpClient>();
    std::unique_ptr<PythonPeer> tv;
    uint16_t tvPort = 0;
    std::string directory;
    std::unique_ptr<PortRun> ports;
    std::shared_ptr<WSServer> server;
    std::shared_ptr<RecordingWSDeviceDelegate> delegate = std::make_shared<RecordingWSDeviceDelegate>();
    // Its current device is the one the test sets.
    RecordingRegistryPort registry;
    // What the application publishes for the receiver apps.
    std::shared_ptr<ReceiverAppInfoSource> appInfo = std::make_shared<ReceiverAppInfoSource>();
    std::vector<std::shared_ptr<SAMSUNGWSDevice>> devices;
};

}  // namespace orv::fakes
