#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/UPnP/UPnPControlPoint.h"
#include "fakes/LoopbackHttpServer.h"
#include "fakes/ScriptedSSDPPeer.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "fakes/WaitUntil.h"

namespace orv::fakes {

// Records the control point's reports, one line each ("ready <uuid>", "removed <uuid>").
class RecordingControlPointListener final : public UPnPControlPointListener {
public:
    // add takes the lock, so these may be called on any thread while the test reads.
    void onDeviceReady(const std::shared_ptr<UPnPDeviceData>& device) override { add("ready " + device->uuid); }
    void onDeviceRemoved(const std::shared_ptr<UPnPDeviceData>& device) override { add("removed " + device->uuid); }

    // Hands out reports in arrival order, one per call, with taken_ as a cursor that events()
    // leaves alone; an empty string means none came within timeout.
    std::string next(std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, timeout, [&] { return taken_ < events_.size(); })) return {};
        return events_[taken_++];
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        // Notified after the lock is released, so a woken next() does not block on it at once.
        wake_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> events_;
    // Index of the next report next() returns; it never passes events_.size().
    size_t taken_ = 0;
};

// A description of one device; `services` are (type, name) pairs, each served by the
// harness under /<name>.xml and controlled at /ctl/<name>.
inline std::string deviceDescription(const std::string& uuid, const std::string& type, const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& services,
                                     const std::string& extra = "") {
    std::string list;
    // Each pair gives SCPD, control and event URLs from its name: ("...AVTransport:1", "avt")
    // yields /avt.xml, /ctl/avt and /evt/avt.
    for (const auto& [serviceType, file] : services) {
        list += fmt::format(
            "<service><serviceType>{0}</serviceType><serviceId>urn:upnp-org:serviceId:{1}</serviceId>"
            "<SCPDURL>/{1}.xml</SCPDURL><controlURL>/ctl/{1}</controlURL><eventSubURL>/evt/{1}</eventSubURL></service>",
            serviceType, file);
    }
    // extra is placed verbatim after the UDN, so a test can add elements of its own to the device.
    return fmt::format(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>{}</deviceType>"
        "<friendlyName>{}</friendlyName><manufacturer>Maker</manufacturer><modelName>Model</modelName>"
        "<UDN>uuid:{}</UDN>{}<serviceList>{}</serviceList></device></root>",
        type, name, uuid, extra, list);
}

// variables is inserted verbatim as the serviceStateTable's content.
inline std::string serviceDescription(const std::string& variables = "") {
    return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><serviceStateTable>" + variables +
           "</serviceStateTable></scpd>";
}

// Volume is a ui2 limited to 0 through 100; Mute a boolean.
inline const std::string kVolumeAndMute =
    "<stateVariable><name>Volume</name><dataType>ui2</dataType><allowedValueRange><minimum>0</minimum>"
    "<maximum>100</maximum></allowedValueRange></stateVariable>"
    "<stateVariable><name>Mute</name><dataType>boolean</dataType></stateVariable>";

// The names match the three paths serveDevice serves.
inline const std::vector<std::pair<std::string, std::string>> kRendererServices = {
    {"urn:schemas-upnp-org:service:AVTransport:1", "avt"},
    {"urn:schemas-upnp-org:service:ConnectionManager:2", "cm"},
    {"urn:schemas-upnp-org:service:RenderingControl:3", "rc"},
};

inline std::string searchAnswer(const std::string& st, const std::string& usn, const std::string& location) {
    // Lines end in CRLF and an empty line closes the header block, as an SSDP answer needs.
    return fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: {}\r\nST: {}\r\nUSN: {}\r\n\r\n",
                       location, st, usn);
}

// Our control point on a network thread of its own, a scripted SSDP peer and an HTTP
// server on loopback that serves descriptions and answers SOAP actions.
class ControlPointHarness {
    // First, so that the sockets and clients below go before their loop does.
    platform::AsioRunLoop net_{"test-upnp-net"};
    // Declared after net_, so it is destroyed before the loop.
    std::shared_ptr<platform::CurlHttpClient> http_;

public:
    using Reply = LoopbackHttpServer::Reply;
    using Request = LoopbackHttpServer::Request;

    // `http` sets up the control point's HTTP client (tests answer name look-ups with it).
    explicit ControlPointHarness(platform::CurlHttpClient::Options http = {}) {
        // The loop runs before anything is posted to it; peer and server are members, already
        // built when this body runs.
        net_.start();
        http_ = std::make_shared<platform::CurlHttpClient>(std::move(http));
        SSDPSearch::Config ssdp;
        ssdp.groupAddress = "127.0.0.1";
        ssdp.port = peer.port();
        ssdp.interfaceAddress = "127.0.0.1";
        ssdp.notifyPort = 0;
        search = std::make_shared<SSDPSearch>(net_.ioContext(), ssdp);
        descriptions = std::make_shared<UPnPDescriptionClient>(http_, net_, "Orvanelle");
        actions = std::make_shared<UPnPActionClient>(http_, net_, "Orvanelle");
        controlPoint = std::make_shared<UPnPControlPoint>(net_, search, descriptions, actions);
        // The listener is added before start, so no report is missed.
        controlPoint->addListener(listener);
        server.setHandler([this](const Request& request) { return handle(request); });
        controlPoint->start();
        // Waiting on an empty task makes sure the work that start posted has run before the
        // constructor returns.
        net_.postAndWait([] {});
    }
    ~ControlPointHarness() {
        controlPoint->stop();
        // The empty task lets what stop posted finish before the loop is stopped.
        net_.postAndWait([] {});
        net_.stop();
    }

    std::string url(const std::string& path) const { return server.baseUrl() + path; }
    void serve(const std::string& path, Reply reply) {
        // mutex_ guards files_ and soap_ against handle, which the server calls; a later serve
        // replaces the reply at the same path.
        std::lock_guard lock(mutex_);
        files_[path] = std::move(reply);
    }
    void serve(const std::string& path, std::string body) { serve(path, Reply{200, std::move(body), {}}); }
    // Serves a renderer's description at /<uuid>.xml and its service descriptions.
    void serveDevice(const std::string& uuid, const std::string& description, const std::string& scpdVariables = kVolumeAndMute) {
        serve("/" + uuid + ".xml", description);
        // The service descriptions sit at fixed paths shared by all devices, so serving a second
        // device replaces them with its variables.
        for (const char* name : {"avt", "cm", "rc"}) serve(std::string("/") + name + ".xml", serviceDescription(scpdVariables));
    }
    void setSoapHandler(std::function<Reply(const Request&)> handler) {
        std::lock_guard lock(mutex_);
        soap_ = std::move(handler);
    }
    // Runs on the network thread and waits for it, so earlier posts have run.
    void sync() { net_.postAndWait([] {}); }
    uint16_t notifyPort() {
        uint16_t port = 0;
        // search is read on the network thread.
        net_.postAndWait([&] { port = search->notifyPort(); });
        return port;
    }
    platform::AsioRunLoop& loop() { return net_; }

    ScriptedSSDPPeer peer;
    LoopbackHttpServer server;
    std::shared_ptr<RecordingControlPointListener> listener = std::make_shared<RecordingControlPointListener>();
    std::shared_ptr<SSDPSearch> search;
    std::shared_ptr<UPnPDescriptionClient> descriptions;
    std::shared_ptr<UPnPActionClient> actions;
    std::shared_ptr<UPnPControlPoint> controlPoint;

private:
    Reply handle(const Request& request) {
        std::lock_guard lock(mutex_);
        // rfind at position 0 is a prefix test: /ctl/avt goes to the SOAP handler when one is set;
        // otherwise control paths are looked up in files_ like any other.
        if (request.path().rfind("/ctl/", 0) == 0 && soap_) return soap_(request);
        const auto it = files_.find(request.path());
        return it == files_.end() ? Reply{404, "", {}} : it->second;
    }

    // Held while soap_ runs, so a SOAP handler must not call serve or setSoapHandler: std::mutex
    // is not recursive.
    std::mutex mutex_;
    std::map<std::string, Reply> files_;
    std::function<Reply(const Request&)> soap_;
};

}  // namespace orv::fakes
