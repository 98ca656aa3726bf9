#pragma once

#include <string>

#include "platform/NetworkFacts.h"

namespace orv {

// Whether a URL's host is on the local link. Host names other than "localhost" are not
// resolved (that could block the caller on DNS) and answer false.
class OVLReachability {
public:
    // The host is reached directly: it lies in the subnet of an interface that is up.
    static bool isLocalNetworkURL(const std::string& url,
                                  const platform::NetworkFacts& facts = platform::NetworkFacts::system());
    // The host is one of this machine's own addresses.
    static bool isLocalURL(const std::string& url, const platform::NetworkFacts& facts = platform::NetworkFacts::system());
};

}  // namespace orv
