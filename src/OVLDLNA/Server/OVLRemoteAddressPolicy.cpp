/*
 * Judges whether a numeric address or a URL's host belongs to this host or its link.
 * isLocalAddress tries IPv4, then IPv6 without its zone suffix, and checks loopback, unspecified,
 * link-local and IPv4-mapped ranges; isLocalURL checks localhost names, then the literal, then the
 * reachability facts.
 */
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include "OVLCommon/OVLReachability.h"

namespace orv {

namespace {

bool isLocalIPv4(const uint8_t* a) {
    return a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254);
}

}  // namespace

bool OVLRemoteAddressPolicy::isLocalAddress(const std::string& numericAddress) {
    uint8_t v4[4];
    if (inet_pton(AF_INET, numericAddress.c_str(), v4) == 1) return isLocalIPv4(v4);
    std::string text = numericAddress;
    // inet_pton rejects the suffix, so "fe80::1%en0" is parsed as "fe80::1".
    if (auto percent = text.find('%'); percent != std::string::npos) text.erase(percent);  // zone id
    uint8_t v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    static const uint8_t kZero[16] = {};
    if (std::memcmp(v6, kZero, 15) == 0 && (v6[15] == 1 || v6[15] == 0)) return true;  // ::1, ::
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;                          // fe80::/10
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, kMapped, 12) == 0) return isLocalIPv4(v6 + 12);
    return false;
}

bool OVLRemoteAddressPolicy::isLocalURL(const std::string& url, const platform::NetworkFacts& facts) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    std::string host = parsed->host_address();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string lower = host;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || (lower.size() > 10 && lower.compare(lower.size() - 10, 10, ".localhost") == 0))
        return true;
    return isLocalAddress(host) || OVLReachability::isLocalURL(url, facts);
}

}  // namespace orv
