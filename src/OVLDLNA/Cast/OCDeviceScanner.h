#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/Cast/OCDevice.h"
#include "OVLDLNA/mDNS/MDNSServiceBrowser.h"

namespace orv {

// Told about Cast receivers as they come and go.
class OCDeviceScannerListener {
public:
    virtual ~OCDeviceScannerListener() = default;
    virtual void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) { (void)device; }
    virtual void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) { (void)device; }
};

// The record for a resolved service: the first address that formats and has a port other
// than 0, in the order the service lists them (no IPv4 preference); null when none does.
std::shared_ptr<OCDevice> OCDeviceFromResolvedService(const MDNSServiceBrowser::Service& service);

// Finds Cast receivers by browsing "_googlecast._tcp." and resolving every instance.
class OCDeviceScanner : public MDNSServiceBrowser::Delegate, public std::enable_shared_from_this<OCDeviceScanner> {
public:
    static constexpr const char* kServiceType = "_googlecast._tcp.";

    // Where browses run (required: the SDK network thread's context) and where their callbacks,
    // and so the listeners', run (required). Defaults: the standard group and port, every interface.
    struct Options {
        std::function<boost::asio::io_context*()> ioContext;
        platform::RunLoop* loop = nullptr;
        std::string groupAddress = "224.0.0.251";
        uint16_t port = 5353;
        std::vector<std::string> interfaceAddresses;
    };

    static std::shared_ptr<OCDeviceScanner> create(Options options);

    // A new browse each time, replacing any earlier one.
    void startScan();
    void stopScan();
    void addListener(const std::shared_ptr<OCDeviceScannerListener>& listener);
    void removeListener(const std::shared_ptr<OCDeviceScannerListener>& listener);

    bool hasDiscoveredDevices() const { return false; }
    bool scanning() const { return false; }
    std::vector<std::shared_ptr<OCDevice>> devices() const { return {}; }
    std::shared_ptr<MDNSServiceBrowser> browser() const;

    // MDNSServiceBrowser::Delegate
    void didFindService(const MDNSServiceBrowser::Service& service) override;
    void didResolveService(const MDNSServiceBrowser::Service& service) override;
    void didRemoveService(const MDNSServiceBrowser::Service& service) override;
    void didStopSearch() override;

private:
    explicit OCDeviceScanner(Options options);
    std::vector<std::shared_ptr<OCDeviceScannerListener>> listenersCopy() const;

    Options options_;
    mutable std::recursive_mutex mutex_;
    // Not retained: the controller that listens owns the scanner.
    std::vector<std::weak_ptr<OCDeviceScannerListener>> listeners_;
    // Keeps every service it found alive while it resolves.
    std::shared_ptr<MDNSServiceBrowser> browser_;
    // Shared by the browses, so that a new one holds receivers where the last one found them.
    const std::shared_ptr<DeviceAddressRule> foundAt_ = std::make_shared<DeviceAddressRule>(this, "mDNS");
};

}  // namespace orv
