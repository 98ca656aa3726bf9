/*
 * Network facts a test scripts, with setters and overridden queries all taking one mutex, so a
 * reader on another thread sees each value whole. Queries return copies of the stored values. ipv4
 * builds an interface entry that is up and running.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetworkFacts.h"

namespace orv::fakes {

// Network facts the test sets; safe to change while another thread reads them.
class FakeNetworkFacts final : public platform::NetworkFacts {
public:
    // The netmask defaults to a 24-bit mask; the index is stored as given.
    static platform::NetworkInterface ipv4(std::string name, unsigned index, std::string address,
                                           std::string netmask = "255.255.255.0") {
        platform::NetworkInterface i;
        i.name = std::move(name);
        i.index = index;
        i.up = i.running = true;
        i.address = std::move(address);
        i.netmask = std::move(netmask);
        return i;
    }

    std::optional<std::vector<platform::NetworkInterface>> interfaces() const override {
        std::lock_guard lock(mutex_);
        return interfaces_;
    }
    std::optional<platform::WirelessLinkInfo> wirelessLink() const override {
        std::lock_guard lock(mutex_);
        return wirelessLink_;
    }
    // Returns nullopt for any interface never given to setSSID; set values can be replaced but not
    // removed.
    std::optional<std::string> ssid(const std::string& interfaceName) const override {
        std::lock_guard lock(mutex_);
        auto it = ssids_.find(interfaceName);
        if (it == ssids_.end()) return std::nullopt;
        return it->second;
    }
    bool defaultRouteReachable() const override {
        std::lock_guard lock(mutex_);
        return defaultRoute_;
    }

    void setInterfaces(std::optional<std::vector<platform::NetworkInterface>> list) {
        std::lock_guard lock(mutex_);
        interfaces_ = std::move(list);
    }
    void setWirelessLink(std::optional<platform::WirelessLinkInfo> link) {
        std::lock_guard lock(mutex_);
        wirelessLink_ = std::move(link);
    }
    void setSSID(const std::string& interfaceName, std::string ssid) {
        std::lock_guard lock(mutex_);
        ssids_[interfaceName] = std::move(ssid);
    }
    void setDefaultRouteReachable(bool reachable) {
        std::lock_guard lock(mutex_);
        defaultRoute_ = reachable;
    }

private:
    // Mutable so the const queries can lock it.
    mutable std::mutex mutex_;
    // Starts as an engaged empty list, not nullopt; setInterfaces(std::nullopt) makes interfaces()
    // return an empty optional.
    std::optional<std::vector<platform::NetworkInterface>> interfaces_ = std::vector<platform::NetworkInterface>{};
    std::optional<platform::WirelessLinkInfo> wirelessLink_;
    std::map<std::string, std::string> ssids_;
    // The default route starts reachable.
    bool defaultRoute_ = true;
};

}  // namespace orv::fakes
