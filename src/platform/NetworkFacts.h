#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

// One address of a network interface.
struct NetworkInterface {
    enum class Family { IPv4, IPv6 };

    std::string name;
    unsigned index = 0;  // kernel interface index
    bool up = false;
    bool running = false;  // link up
    bool loopback = false;
    bool pointToPoint = false;
    Family family = Family::IPv4;
    std::string address;  // numeric form
    std::string netmask;  // numeric form, may be empty
};

// What the Wi-Fi interface reports of its link.
struct WirelessLinkInfo {
    std::string interfaceName;
    std::string ssid;
    int transmitRateMbps = 0;
    // 1 802.11a, 2 802.11b, 3 802.11g, 4 802.11n, 5 802.11ac, 0 unknown.
    int phyMode = 0;
};

// The machine's network facts (interfaces, Wi-Fi link, default route) in place of the
// reachability and Wi-Fi frameworks. Tests give their own answers.
class NetworkFacts {
public:
    virtual ~NetworkFacts() = default;

    // Every IPv4 and IPv6 address of every interface; empty when the list cannot be read.
    virtual std::optional<std::vector<NetworkInterface>> interfaces() const = 0;
    // The first Wi-Fi interface that is up, with its link; empty when there is none.
    virtual std::optional<WirelessLinkInfo> wirelessLink() const = 0;
    // The SSID an interface is associated with; empty for wired interfaces.
    virtual std::optional<std::string> ssid(const std::string& interfaceName) const = 0;
    // An IPv4 default route is up.
    virtual bool defaultRouteReachable() const = 0;

    // getifaddrs, the wireless ioctls and /proc/net/route.
    static NetworkFacts& system();
};

// An address nothing may be sent to on a remote peer's word: anything but an IP literal, the
// unspecified address, loopback, multicast, or one of `ownAddresses` (this machine's).
bool isOwnOrUnusableAddress(const std::string& host, const std::vector<std::string>& ownAddresses);
// This machine's interface addresses, for the check above.
std::vector<std::string> ownAddresses(const NetworkFacts& facts);

}  // namespace orv::platform
