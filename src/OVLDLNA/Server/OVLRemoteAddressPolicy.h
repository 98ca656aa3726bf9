#pragma once

#include <functional>
#include <string>

#include "platform/NetworkFacts.h"

namespace orv {

// Which addresses a fetch made on a receiver's behalf may reach: the server must not become
// a way into this machine or its link, so loopback and link-local targets are refused
// unless the media the user chose lives there itself.
class OVLRemoteAddressPolicy {
public:
    // A numeric IPv4 or IPv6 address of this host or its link (loopback, link-local,
    // unspecified, and their IPv4-mapped forms).
    static bool isLocalAddress(const std::string& numericAddress);
    // The URL's host names this host or its link ("localhost", a local literal address or
    // one of this machine's own addresses).
    static bool isLocalURL(const std::string& url,
                           const platform::NetworkFacts& facts = platform::NetworkFacts::system());
    // Whether fetches that follow from `originalURL` must refuse local addresses (they may
    // reach them only when the original is local itself).
    static bool refusesLocalTargetsFor(const std::string& originalURL,
                                       const platform::NetworkFacts& facts = platform::NetworkFacts::system()) {
        return !isLocalURL(originalURL, facts);
    }
};

}  // namespace orv
