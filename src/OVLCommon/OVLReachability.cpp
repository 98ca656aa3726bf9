/*
 * Decides whether a URL's host is one of this machine's interface addresses, or lies in the subnet
 * of an interface that is up. hostAddress takes the host out of the URL with boost.url, and
 * parseAddress turns it into raw bytes. Each interface address and netmask from the given
 * NetworkFacts goes through parseAddress too, and interfaces of the other address family are
 * skipped. A URL that does not parse, a host name other than localhost, or a missing interface
 * list answers false.
 */
#include "OVLCommon/OVLReachability.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <optional>

namespace orv {

using platform::NetworkInterface;

namespace {

struct Address {
    int family = 0;  // AF_INET or AF_INET6
    // Bytes past the family's length stay zero, so comparing whole arrays is exact for IPv4 too.
    std::array<uint8_t, 16> bytes{};
    size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Address> parseAddress(const std::string& text) {
    Address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    // Link-local IPv6 addresses carry their zone after "%".
    const std::string plain = text.substr(0, text.find('%'));
    if (inet_pton(AF_INET6, plain.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

std::optional<Address> hostAddress(const std::string& url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::nullopt;
    std::string host;
    switch (parsed->host_type()) {
        case boost::urls::host_type::ipv4:
            host = parsed->host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::ipv6:
            host = parsed->host_ipv6_address().to_string();
            break;
        case boost::urls::host_type::name:
            host = parsed->host_name();
            // Only this name is mapped; any other name fails parseAddress below and so makes the
            // URL not local.
            if (host == "localhost") host = "127.0.0.1";
            break;
        default:
            return std::nullopt;
    }
    return parseAddress(host);
}

bool sameFamily(const NetworkInterface& i, const Address& a) {
    return (i.family == NetworkInterface::Family::IPv4) == (a.family == AF_INET);
}

}  // namespace

bool OVLReachability::isLocalURL(const std::string& url, const platform::NetworkFacts& facts) {
    const auto host = hostAddress(url);
    const auto list = facts.interfaces();
    if (!host || !list) return false;
    for (const auto& i : *list) {
        if (!sameFamily(i, *host)) continue;
        const auto own = parseAddress(i.address);
        if (own && own->bytes == host->bytes) return true;
    }
    return false;
}

bool OVLReachability::isLocalNetworkURL(const std::string& url, const platform::NetworkFacts& facts) {
    const auto host = hostAddress(url);
    const auto list = facts.interfaces();
    if (!host || !list) return false;
    for (const auto& i : *list) {
        if (!i.up || !sameFamily(i, *host)) continue;
        const auto own = parseAddress(i.address);
        const auto mask = parseAddress(i.netmask);
        if (!own) continue;
        // An interface whose netmask does not parse matches only its own exact address.
        if (!mask) {
            if (own->bytes == host->bytes) return true;
            continue;
        }
        bool inSubnet = true;
        for (size_t k = 0; k < host->size() && inSubnet; ++k) {
            inSubnet = (own->bytes[k] & mask->bytes[k]) == (host->bytes[k] & mask->bytes[k]);
        }
        if (inSubnet) return true;
    }
    return false;
}

}  // namespace orv
