#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/Value.h"

namespace orv {

namespace platform {
class AsioRunLoop;
class SerialQueue;
}  // namespace platform

class OVLPortScannerDelegate {
public:
    virtual ~OVLPortScannerDelegate() = default;
    // `uuid` without its "uuid:" prefix; `url` the description it came from.
    virtual void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) = 0;
};

// Finds media renderers without discovery: tries a TCP connection to every address of the
// local /24 network on the ports where known renderer families serve their device
// description, one address at a time, fetches the description from each port that accepts
// and hands the device's UDN and description URL to the delegate (on the network thread).
// A scan keeps the scanner alive until it finishes.
class OVLPortScanner : public std::enable_shared_from_this<OVLPortScanner> {
public:
    // Port text and the description path fetched on it.
    using KnownRenderer = std::pair<std::string, std::string>;

    struct Configuration {
        // The machine's local address, whose /24 is scanned; unset: nothing is scanned.
        std::optional<std::string> myIP;
        std::vector<KnownRenderer> renderers = standardRenderers();
        // Last octets scanned, ends included.
        int32_t firstAddress = 1;
        int32_t lastAddress = 255;
        std::chrono::milliseconds connectTimeout{100};
        std::chrono::milliseconds descriptionTimeout{10000};
        size_t maxDescriptionBytes = 256u << 10;
        std::shared_ptr<platform::HttpClient> httpClient;  // required: the description fetches
        platform::AsioRunLoop* networkLoop = nullptr;      // required: the SDK network thread
    };

    static std::vector<KnownRenderer> standardRenderers();
    // Null without a network loop.
    static std::shared_ptr<OVLPortScanner> init(Configuration configuration);
    ~OVLPortScanner();
    OVLPortScanner(const OVLPortScanner&) = delete;
    OVLPortScanner& operator=(const OVLPortScanner&) = delete;

    void scanNetwork();
    void setDelegate(std::weak_ptr<OVLPortScannerDelegate> delegate);
    std::shared_ptr<OVLPortScannerDelegate> delegate() const;
    // Runs once on the response queue when the last address is done (description
    // fetches may still be under way).
    void setFinishHandler(std::function<void()> handler);

    const std::string& myIP() const { return myIP_; }
    const std::string& ipAddressBase() const { return ipAddressBase_; }
    std::vector<std::string> portList() const;
    const std::map<std::string, std::string>& knownRenderers() const { return knownRenderers_; }

    // The UDN of a description without its "uuid:" prefix; empty when there is none.
    static std::optional<std::string> uuidFromDescription(const std::string& text);

private:
    explicit OVLPortScanner(Configuration configuration);

    void checkAddress();
    void probe(const std::string& address, const std::string& port);
    void socketDidConnect(const std::string& host, uint16_t port, bool isConnected);
    void addressPortDone();
    void requestDescriptionAtAddress(const std::string& address, const std::string& port);
    void connectionDidFinish(const std::string& url, platform::HttpResponse response);
    void finish();

    Configuration configuration_;
    platform::AsioRunLoop* networkLoop_;
    std::unique_ptr<platform::SerialQueue> responseQueue_;
    std::map<std::string, std::string> knownRenderers_;
    std::vector<std::string> portList_;
    std::string myIP_;
    std::string ipAddressBase_;

    // Touched only on the response queue.
    int32_t requestCounter_ = 0;
    int32_t ip_ = 1;
    std::shared_ptr<OVLPortScanner> scanning_;  // the scan's own reference, dropped by finish()

    mutable std::mutex mutex_;
    std::weak_ptr<OVLPortScannerDelegate> delegate_;
    std::function<void()> finishHandler_;
    std::map<std::string, platform::Bytes> connections_;  // description URL -> bytes received
};

}  // namespace orv
