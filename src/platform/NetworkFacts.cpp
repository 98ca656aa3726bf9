/*
 * Reads this machine's network facts from the system: getifaddrs for addresses,
 * wireless-extensions ioctls for the Wi-Fi protocol, SSID and rate, and /proc/net/route for a
 * default route. It also judges whether an address may be contacted on a peer's word, by parsing
 * it as an IP literal and checking special ranges and own addresses.
 */
#include "platform/NetworkFacts.h"

// net/if.h must come before linux/wireless.h, which otherwise declares the flags again.
#include <net/if.h>
// clang-format off
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/wireless.h>
// clang-format on
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv::platform {

namespace {

std::string numeric(const sockaddr* sa) {
    if (!sa) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

// Runs a wireless-extensions request; false for interfaces that are not wireless.
bool wirelessRequest(const std::string& name, unsigned long request, iwreq& req) {
    // A name that does not fit the kernel's fixed-size field, with its terminator, is refused
    // instead of truncated.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The last of the IFNAMSIZ bytes is not written, so it stays zero, as every caller here zeroes
    // req.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, request, &req) == 0;
    ::close(fd);
    return ok;
}

int phyModeOf(const std::string& protocol) {
    // SIOCGIWNAME answers for example "IEEE 802.11bgn".
    const auto at = protocol.find("802.11");
    // Only the letters after "802.11" count, and "ac" is tested first because it also contains
    // 'a'; for example "IEEE 802.11bgn" leaves "bgn", which has no "ac" but an 'n', giving 4.
    const std::string modes = at == std::string::npos ? std::string() : protocol.substr(at + 6);
    if (modes.find("ac") != std::string::npos) return 5;
    if (modes.find('n') != std::string::npos) return 4;
    if (modes.find('g') != std::string::npos) return 3;
    if (modes.find('b') != std::string::npos) return 2;
    if (modes.find('a') != std::string::npos) return 1;
    return 0;
}

class SystemNetworkFacts final : public NetworkFacts {
public:
    std::optional<std::vector<NetworkInterface>> interfaces() const override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return std::nullopt;
        std::vector<NetworkInterface> out;
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // Entries without an address or of another family, such as link-layer ones, are
            // skipped, so an interface appears once per IP address.
            if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
            NetworkInterface i;
            i.name = a->ifa_name ? a->ifa_name : "";
            i.index = if_nametoindex(i.name.c_str());
            i.up = a->ifa_flags & IFF_UP;
            i.running = a->ifa_flags & IFF_RUNNING;
            i.loopback = a->ifa_flags & IFF_LOOPBACK;
            i.pointToPoint = a->ifa_flags & IFF_POINTOPOINT;
            i.family = a->ifa_addr->sa_family == AF_INET ? NetworkInterface::Family::IPv4
                                                          : NetworkInterface::Family::IPv6;
            i.address = numeric(a->ifa_addr);
            i.netmask = numeric(a->ifa_netmask);
            out.push_back(std::move(i));
        }
        freeifaddrs(list);
        return out;
    }

    std::optional<WirelessLinkInfo> wirelessLink() const override {
        auto list = interfaces();
        if (!list) return std::nullopt;
        // getifaddrs lists one entry per address; a stable sort by kernel index makes the first
        // wireless interface found the one with the lowest index.
        std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.index < b.index; });
        for (const auto& i : *list) {
            if (!i.up || i.loopback) continue;
            iwreq req{};
            // SIOCGIWNAME succeeds only on wireless interfaces, so it both picks the interface and
            // gives its protocol name.
            if (!wirelessRequest(i.name, SIOCGIWNAME, req)) continue;
            WirelessLinkInfo info;
            info.interfaceName = i.name;
            info.phyMode = phyModeOf(req.u.name);
            info.ssid = ssid(i.name).value_or("");
            iwreq rate{};
            // The kernel gives the rate in bits per second: 54000000 becomes 54 Mbps.
            if (wirelessRequest(i.name, SIOCGIWRATE, rate)) info.transmitRateMbps = rate.u.bitrate.value / 1000000;
            return info;
        }
        return std::nullopt;
    }

    std::optional<std::string> ssid(const std::string& interfaceName) const override {
        // One byte past the largest SSID stays zero; the kernel reports the SSID length, clamped
        // below in case it is larger.
        char essid[IW_ESSID_MAX_SIZE + 1] = {};
        iwreq req{};
        req.u.essid.pointer = essid;
        req.u.essid.length = IW_ESSID_MAX_SIZE;
        if (!wirelessRequest(interfaceName, SIOCGIWESSID, req)) return std::nullopt;
        std::string value(essid, std::min<size_t>(req.u.essid.length, IW_ESSID_MAX_SIZE));
        if (value.empty()) return std::nullopt;
        return value;
    }

    bool defaultRouteReachable() const override {
        std::ifstream in("/proc/net/route");
        std::string line;
        // Each row holds the interface, then destination and gateway in hex; destination 00000000
        // is the default route, and bit 0x1 of the hex flags marks it up. An unreadable file reads
        // as no route.
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string iface, destination, gateway;
            unsigned flags = 0;
            fields >> iface >> destination >> gateway >> std::hex >> flags;
            if (destination == "00000000" && (flags & 0x1 /* RTF_UP */)) return true;
        }
        return false;
    }
};

}  // namespace

NetworkFacts& NetworkFacts::system() {
    // Created once and never deleted, so the reference stays usable even during program exit.
    static SystemNetworkFacts* facts = new SystemNetworkFacts();
    return *facts;
}

bool isOwnOrUnusableAddress(const std::string& host, const std::vector<std::string>& ownAddresses) {
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        if (a == 0 || (a >> 24) == 127 || (a >> 28) == 0xE || a == 0xFFFFFFFFu) return true;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return true;
        // An IPv4-mapped IPv6 address is judged as the IPv4 address in its last four bytes.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
            return isOwnOrUnusableAddress(text, ownAddresses);
        }
    } else {
        // A host name or anything else that does not parse as an address is refused.
        return true;
    }
    for (const auto& own : ownAddresses) {
        in6_addr o6{};
        in_addr o4{};
        if (inet_pton(AF_INET, own.c_str(), &o4) == 1 && inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
            o4.s_addr == v4.s_addr)
            return true;
        if (inet_pton(AF_INET6, own.c_str(), &o6) == 1 && inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
            IN6_ARE_ADDR_EQUAL(&o6, &v6))
            return true;
    }
    return false;
}

std::vector<std::string> ownAddresses(const NetworkFacts& facts) {
    std::vector<std::string> out;
    for (const auto& i : facts.interfaces().value_or(std::vector<NetworkInterface>{})) out.push_back(i.address);
    return out;
}

}  // namespace orv::platform
