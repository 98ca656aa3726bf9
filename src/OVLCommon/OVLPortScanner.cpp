/*
 * Probes every configured port on each host of the local subnet, from the first to the last
 * configured host number, and reports each device whose description carries a UDN. scanNetwork
 * starts the scan on the response queue. checkAddress sends a timed TCP connect for each port of
 * one address through the network thread. Each probe reports back to the response queue, and
 * addressPortDone moves to the next address once all ports of the current one have answered. A
 * successful connect fetches the device description over HTTP, and its UUID goes to the delegate
 * together with the URL. The scanner keeps itself alive through scanning_ until finish runs the
 * finish handler once.
 */
#include "OVLCommon/OVLPortScanner.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "platform/AsioRunLoop.h"
#include "platform/SerialQueue.h"

namespace orv {

namespace asio = boost::asio;
using asio::ip::tcp;

// Ports with the description path fetched from each; an empty path requests the root, so the URL
// ends in "/".
std::vector<OVLPortScanner::KnownRenderer> OVLPortScanner::standardRenderers() {
    return {
        {"56634", ""},
        {"55000", "dmr/ddd.xml"},
        {"52323", "dmr.xml"},
        {"52235", "dmr/SamsungMRDesc.xml"},
        {"10184", ""},
        {"37904", "MediaRenderer1.xml"},
    };
}

std::shared_ptr<OVLPortScanner> OVLPortScanner::init(Configuration configuration) {
    // Every probe runs on this loop's io_context, so a scanner without one could never make
    // progress.
    if (!configuration.networkLoop) {
        OVLLogMessage(nullptr, "ERROR: OVLPortScanner needs the network loop");
        return nullptr;
    }
    return std::shared_ptr<OVLPortScanner>(new OVLPortScanner(std::move(configuration)));
}

OVLPortScanner::OVLPortScanner(Configuration configuration)
    : configuration_(std::move(configuration)),
      networkLoop_(configuration_.networkLoop),
      responseQueue_(std::make_unique<platform::SerialQueue>("com.orvanelle.socketResponse")),
      ip_(configuration_.firstAddress) {
    // A duplicated port keeps its first path and appears once in portList_, which keeps
    // configuration order.
    for (const auto& [port, path] : configuration_.renderers) {
        if (knownRenderers_.emplace(port, path).second) portList_.push_back(port);
    }
    myIP_ = configuration_.myIP.value_or("");
    const size_t dot = myIP_.rfind('.');
    if (dot != std::string::npos) ipAddressBase_ = myIP_.substr(0, dot + 1);
}

OVLPortScanner::~OVLPortScanner() = default;

std::vector<std::string> OVLPortScanner::portList() const { return portList_; }

void OVLPortScanner::setDelegate(std::weak_ptr<OVLPortScannerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<OVLPortScannerDelegate> OVLPortScanner::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OVLPortScanner::setFinishHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    finishHandler_ = std::move(handler);
}

void OVLPortScanner::scanNetwork() {
    OVLLogMessage(this, fmt::format("MY IP {}", myIP_));
    OVLLogMessage(this, fmt::format("ADDRESS BASE: {}", ipAddressBase_));
    // All scan steps after this run on the response queue, so ip_ and requestCounter_ are touched
    // on that queue only.
    responseQueue_->post([self = shared_from_this()] {
        // Keeps the scanner alive for the whole scan even if the caller drops its pointer; finish
        // releases it.
        self->scanning_ = self;
        // Without a local address (or without ports) there is no network to scan.
        if (self->ipAddressBase_.empty() || self->portList_.empty()) {
            self->finish();
            return;
        }
        self->checkAddress();
    });
}

void OVLPortScanner::checkAddress() {
    std::string address = ipAddressBase_ + std::to_string(ip_);
    if (address == myIP_) {
        ++ip_;
        // Our own address last in the range: nothing is left to try.
        if (ip_ > configuration_.lastAddress) {
            finish();
            return;
        }
        address = ipAddressBase_ + std::to_string(ip_);
    }
    // Reset before any probe starts; the probes' completions are posted to the response queue and
    // counted in addressPortDone.
    requestCounter_ = 0;
    for (const auto& port : portList_) probe(address, port);
}

void OVLPortScanner::probe(const std::string& address, const std::string& port) {
    struct Attempt {
        explicit Attempt(asio::io_context& io) : socket(io), timer(io) {}
        tcp::socket socket;
        asio::steady_timer timer;
        bool done = false;
    };
    boost::system::error_code ec;
    const auto ipAddress = asio::ip::make_address_v4(address, ec);
    const int portNumber = std::atoi(port.c_str());
    // An unusable address or port still counts as answered, so the per-address count can reach the
    // number of ports.
    if (ec || portNumber <= 0 || portNumber > 65535) {
        responseQueue_->post([self = shared_from_this()] { self->addressPortDone(); });
        return;
    }
    auto attempt = std::make_shared<Attempt>(networkLoop_->ioContext());
    const tcp::endpoint endpoint(ipAddress, uint16_t(portNumber));
    // Asio objects are used on the network thread only.
    asio::post(networkLoop_->ioContext(), [self = shared_from_this(), attempt, endpoint, address] {
        attempt->timer.expires_after(self->configuration_.connectTimeout);
        // The done flag decides the race: whichever handler runs first sets it. Closing the socket
        // on timeout makes the pending connect complete with an error.
        attempt->timer.async_wait([attempt](const boost::system::error_code& error) {
            if (error || attempt->done) return;
            attempt->done = true;
            boost::system::error_code ignored;
            attempt->socket.close(ignored);
        });
        attempt->socket.async_connect(endpoint, [self, attempt, endpoint, address](const boost::system::error_code& error) {
            // Set only by the timer, so a connect that completes after the timeout is reported as
            // not connected.
            const bool timedOut = attempt->done;
            attempt->done = true;
            attempt->timer.cancel();
            const bool connected = !error && !timedOut;
            const bool isOpen = attempt->socket.is_open();
            boost::system::error_code ignored;
            attempt->socket.close(ignored);
            // Exactly one report per attempt, connected or not, which addressPortDone relies on to
            // advance.
            self->responseQueue_->post([self, connected, isOpen, address, port = endpoint.port()] {
                if (connected) self->socketDidConnect(address, port, isOpen);
                self->addressPortDone();
            });
        });
    });
}

void OVLPortScanner::socketDidConnect(const std::string& host, uint16_t port, bool isConnected) {
    OVLLogMessage(this, fmt::format("IS CONNECTED TO {}:{} -> {}", host, port, isConnected ? 1 : 0));
    // The numeric port is turned back into a string to look up its description path in
    // knownRenderers_.
    requestDescriptionAtAddress(host, std::to_string(port));
}

void OVLPortScanner::addressPortDone() {
    ++requestCounter_;
    // Example: with six ports, the sixth report moves on; the first five return here.
    if (requestCounter_ != int32_t(portList_.size())) return;
    if (ip_ >= configuration_.lastAddress) {
        finish();
        return;
    }
    ++ip_;
    checkAddress();
}

void OVLPortScanner::requestDescriptionAtAddress(const std::string& address, const std::string& port) {
    auto path = knownRenderers_.find(port);
    const std::string url =
        fmt::format("http://{}:{}/{}", address, port, path == knownRenderers_.end() ? "" : path->second);
    platform::HttpRequest request;
    request.url = url;
    // Caps the connect phase at two seconds. Example: descriptionTimeout 5000 ms gives connect
    // 2000 ms and total 5000 ms, while 1500 ms gives 1500 for both.
    request.connectTimeout = std::min(configuration_.descriptionTimeout, std::chrono::milliseconds(2000));
    request.timeout = configuration_.descriptionTimeout;
    request.followRedirects = false;
    request.maxResponseBytes = configuration_.maxDescriptionBytes;
    if (!configuration_.httpClient) {
        platform::HttpResponse failed;
        failed.error = "No HTTP client";
        // A missing client is reported through the same network-loop path as a failed request, so
        // connectionDidFinish is the only place responses are handled.
        networkLoop_->post([self = shared_from_this(), url, failed = std::move(failed)]() mutable {
            self->connectionDidFinish(url, std::move(failed));
        });
        return;
    }
    configuration_.httpClient->send(std::move(request), [self = shared_from_this(), url](platform::HttpResponse response) {
        self->networkLoop_->post(
            [self, url, response = std::move(response)]() mutable { self->connectionDidFinish(url, std::move(response)); });
    });
}

// The connection's response, data, finished and failed call-backs, in their order.
void OVLPortScanner::connectionDidFinish(const std::string& url, platform::HttpResponse response) {
    if (!response.transportOk()) {
        OVLLogMessage(this, fmt::format("ERROR: {}", response.error));
        return;
    }
    OVLLogMessage(this, fmt::format("RESPONSE FROM DESCRIPTOR: <HTTP {} {}>", response.status, OVLCommon::URLForLog(url)));
    std::string text;
    if (!response.body.empty()) {
        OVLLogMessage(this, fmt::format("DATA FROM DESCRIPTOR: {}", OVLCommon::URLForLog(url)));
        std::lock_guard lock(mutex_);
        // Bodies are appended per URL, and the whole accumulated text is searched, so a later
        // response for the same URL is searched together with earlier data.
        auto& bytes = connections_[url];
        bytes.insert(bytes.end(), response.body.begin(), response.body.end());
        text.assign(bytes.begin(), bytes.end());
    } else {
        return;
    }
    auto uuid = uuidFromDescription(text);
    if (!uuid) return;
    OVLLogMessage(this, fmt::format("UUID {}", *uuid));
    // delegate() takes the mutex itself, which is why it is called after the lock above has been
    // released.
    if (auto target = delegate()) target->inspectDeviceFromPortScannerWithUUID(*uuid, url);
}

std::optional<std::string> OVLPortScanner::uuidFromDescription(const std::string& text) {
    const size_t open = text.find("<UDN>");
    const size_t close = text.find("</UDN>");
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    // After the tag and the "uuid:" prefix.
    const size_t start = open + 10;
    // Also rejects a closing tag that comes before the expected start, which the first "</UDN>"
    // occurrence can produce.
    if (start >= text.size() || close < start) return std::nullopt;
    return text.substr(start, close - start);
}

void OVLPortScanner::finish() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Moving the handler out under the lock means a second finish finds nothing to run, and
        // the handler runs without the mutex held.
        handler = std::move(finishHandler_);
        finishHandler_ = nullptr;
    }
    if (handler) handler();
    // The scan's own reference goes last; fetches still under way hold their own.
    auto self = std::move(scanning_);
}

}  // namespace orv
