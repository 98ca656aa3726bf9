#pragma once

#include <functional>
#include <string>

namespace orv {

// Which addresses a fetch made on a receiver's behalf may reach: the server must not become
// a way into this machine or its link, so loopback and link-local targets are refused
// unless the media the user chose lives there itself.
class OVLRemoteAddressPolicy {
public:
    // A numeric IPv4 or IPv6 address of this host or its link (loopback, link-local,
    // unspecified, and their IPv4-mapped forms).
    static bool isLocalAddress(const std::string& numericAddress);
    // The URL's host names this host or its link ("localhost" or a local literal address).
    static bool isLocalURL(const std::string& url);
    // The address filter for fetches that follow from `originalURL`: none when it is local
    // itself, else one that refuses local addresses.
    static std::function<bool(const std::string&)> addressFilterForOriginalURL(const std::string& originalURL);
};

}  // namespace orv
