#pragma once

#include <boost/system/error_code.hpp>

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

    // A service's accept step: takes the newcomer on `socket` when makeRoom finds room;
    // otherwise closes the socket and calls `refused` once per run of refusals, which
    // `refusing` keeps track of. True when the newcomer is taken.
    template <class Socket, class EvictOne, class Refused>
    static bool admit(Socket& socket, size_t total, size_t fromPeer, size_t maxTotal, size_t maxPerPeer,
                      const std::string& host, bool& refusing, EvictOne&& evictOne, Refused&& refused) {
        if (makeRoom(total, fromPeer, maxTotal, maxPerPeer, host, evictOne)) {
            refusing = false;
            return true;
        }
        if (!refusing) refused();
        refusing = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        return false;
    }
};

}  // namespace orv
