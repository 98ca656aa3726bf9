/*
 * Discovers Cast receivers over mDNS and reports them to listeners. startScan builds a browser
 * from the options, installs it under the mutex and stops the one it replaced; stopScan takes the
 * browser out and stops it. The browser calls back through the delegate methods. Resolved and
 * removed services become OCDevice records via OCDeviceFromResolvedService and go to a snapshot of
 * the live listeners, so listener code runs without the lock. Every browser gets the same foundAt_
 * rule.
 */
#include "OVLDLNA/Cast/OCDeviceScanner.h"

#include <arpa/inet.h>
#include <stdexcept>

#include <algorithm>

#include "OVLCommon/OVLLogger.h"

namespace orv {

std::shared_ptr<OCDevice> OCDeviceFromResolvedService(const MDNSServiceBrowser::Service& service) {
    for (const auto& entry : service.addresses) {
        // INET6_ADDRSTRLEN is large enough for the text form of either family.
        char text[INET6_ADDRSTRLEN] = {};
        const char* formatted = nullptr;
        if (entry.address.is_v4()) {
            const auto bytes = entry.address.to_v4().to_bytes();
            formatted = inet_ntop(AF_INET, bytes.data(), text, sizeof text);
        } else if (entry.address.is_v6()) {
            const auto bytes = entry.address.to_v6().to_bytes();
            formatted = inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
        }
        // An entry is skipped when it is neither v4 nor v6, when inet_ntop fails, or when its port
        // is 0.
        if (!formatted || entry.port == 0) continue;
        auto device = OCDevice::initWithIPAddress(text, entry.port);
        device->setFriendlyName(service.name);
        return device;
    }
    return nullptr;
}

std::shared_ptr<OCDeviceScanner> OCDeviceScanner::create(Options options) {
    // Only loop is checked here; a missing ioContext turns each startScan into a logged no-op
    // instead.
    if (!options.loop) throw std::invalid_argument("OCDeviceScanner needs Options::loop");
    return std::shared_ptr<OCDeviceScanner>(new OCDeviceScanner(std::move(options)));
}

OCDeviceScanner::OCDeviceScanner(Options options) : options_(std::move(options)) {}

void OCDeviceScanner::startScan() {
    std::shared_ptr<MDNSServiceBrowser> previous;
    std::shared_ptr<MDNSServiceBrowser> browser;
    if (!options_.ioContext) {
        OVLLogMessage(this, "Cast scan skipped: no network context was handed to the scanner");
        return;
    }
    // Made with the lock released, since asking for the context calls out; only installing it
    // needs the lock.
    MDNSServiceBrowser::Config config;
    // The context is asked for on every scan, so each browse uses whatever context the function
    // returns at that moment.
    config.ioContext = options_.ioContext();
    config.loop = options_.loop;
    config.groupAddress = options_.groupAddress;
    config.port = options_.port;
    config.interfaceAddresses = options_.interfaceAddresses;
    config.foundAt = foundAt_;
    browser = MDNSServiceBrowser::create(std::move(config));
    // weak_from_this is non-empty only because create is the only way to build the scanner and it
    // puts it in a shared_ptr.
    browser->setDelegate(weak_from_this());
    {
        std::lock_guard lock(mutex_);
        // The old browser is swapped out under the lock and stopped only after the lock is
        // released.
        previous = std::exchange(browser_, browser);
    }
    if (previous) previous->stop();
    // The search starts only after the browser is installed, so browser() already returns it when
    // callbacks arrive.
    browser->searchForServicesOfType(kServiceType, "");
}

void OCDeviceScanner::stopScan() {
    std::shared_ptr<MDNSServiceBrowser> browser;
    {
        std::lock_guard lock(mutex_);
        // A second stopScan finds null and does nothing.
        browser = std::exchange(browser_, nullptr);
    }
    if (browser) browser->stop();
}

std::shared_ptr<MDNSServiceBrowser> OCDeviceScanner::browser() const {
    std::lock_guard lock(mutex_);
    return browser_;
}

void OCDeviceScanner::addListener(const std::shared_ptr<OCDeviceScannerListener>& listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
}

void OCDeviceScanner::removeListener(const std::shared_ptr<OCDeviceScannerListener>& listener) {
    std::lock_guard lock(mutex_);
    // This also prunes expired entries, and it drops every copy of a listener that was added
    // twice.
    std::erase_if(listeners_, [&](const auto& l) {
        auto strong = l.lock();
        return !strong || strong == listener;
    });
}

// The copy lets callbacks run outside the lock, so listeners may add or remove listeners while
// being notified.
std::vector<std::shared_ptr<OCDeviceScannerListener>> OCDeviceScanner::listenersCopy() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<OCDeviceScannerListener>> out;
    for (const auto& l : listeners_)
        if (auto strong = l.lock()) out.push_back(std::move(strong));
    return out;
}

void OCDeviceScanner::didFindService(const MDNSServiceBrowser::Service&) {
    // The browser resolves every service it finds (5 s limit); nothing to start here.
}

void OCDeviceScanner::didResolveService(const MDNSServiceBrowser::Service& service) {
    auto device = OCDeviceFromResolvedService(service);
    // A service with no usable address produces no online event.
    if (!device) return;
    for (const auto& listener : listenersCopy()) listener->deviceDidComeOnline(device);
}

void OCDeviceScanner::didRemoveService(const MDNSServiceBrowser::Service& service) {
    // A removal is still reported when no address is usable: a device with an empty address and
    // port 0 carries only the service name.
    auto device = OCDeviceFromResolvedService(service);
    if (!device) {
        device = OCDevice::initWithIPAddress("", 0);
        device->setFriendlyName(service.name);
    }
    for (const auto& listener : listenersCopy()) listener->deviceDidGoOffline(device);
}

void OCDeviceScanner::didStopSearch() { OVLLogMessage(this, "browser search stopped"); }

}  // namespace orv
