#pragma once

#include <cstddef>

namespace orv {

// How many connections a service of ours holds at once, in all and per peer address, so that
// one peer or a flood of them cannot use up the process's descriptors.
class OVLConnectionLimits {
public:
    static constexpr size_t kDefaultPerPeer = 32;
    // A quarter of the descriptor limit, at least 16 and at most 512.
    static size_t defaultTotal();
};

}  // namespace orv
