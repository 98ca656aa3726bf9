#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::fakes {

// One established TCP connection of this machine as the kernel's table shows it: what it
// has sent and not yet had acknowledged, and what it received and was not yet read.
struct TcpConnection {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    size_t unsent = 0;
    size_t unread = 0;
};

inline std::vector<TcpConnection> establishedTcpConnections() {
    std::vector<TcpConnection> all;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues) || state != "01") continue;
            const auto localColon = local.rfind(':'), remoteColon = remote.rfind(':'), split = queues.find(':');
            if (localColon == std::string::npos || remoteColon == std::string::npos || split == std::string::npos)
                continue;
            TcpConnection c;
            c.localPort = uint16_t(std::stoul(local.substr(localColon + 1), nullptr, 16));
            c.remotePort = uint16_t(std::stoul(remote.substr(remoteColon + 1), nullptr, 16));
            c.unsent = std::stoul(queues.substr(0, split), nullptr, 16);
            c.unread = std::stoul(queues.substr(split + 1), nullptr, 16);
            all.push_back(c);
        }
    }
    return all;
}

}  // namespace orv::fakes
