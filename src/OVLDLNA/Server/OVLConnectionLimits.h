#pragma once

#include <cstddef>
#include <string>

namespace orv {

// How many connections a service of ours holds at once, in all and per peer address, so that
// one peer or a flood of them cannot use up the process's descriptors.
class OVLConnectionLimits {
public:
    static constexpr size_t kDefaultPerPeer = 32;
    // A quarter of the descriptor limit, at least 16 and at most 512.
    static size_t defaultTotal();

    // Whether a newcomer from `host` can be taken: within both caps as things are, or once
    // `evictOne` let one connection go, of that peer when it is at its cap, else of anyone.
    template <class EvictOne>
    static bool makeRoom(size_t total, size_t fromPeer, size_t maxTotal, size_t maxPerPeer, const std::string& host,
                         EvictOne&& evictOne) {
        if (fromPeer >= maxPerPeer) return evictOne(&host);
        if (total >= maxTotal) return evictOne(nullptr);
        return true;
    }
};

}  // namespace orv
