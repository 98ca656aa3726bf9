#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "fakes/WaitUntil.h"

namespace orv::fakes {

// An SSDP peer on a loopback address (127.0.0.1 unless told) that answers each M-SEARCH with
// the datagrams the test scripts for its search target, and sends announcements where the
// test says. For the cases a real renderer cannot produce (Roku and DIAL answers, odd USNs,
// malformed datagrams, another host naming a device).
class ScriptedSSDPPeer {
public:
    // search target -> answers (each one datagram)
    using Script = std::function<std::vector<std::string>(const std::string& searchTarget)>;

    explicit ScriptedSSDPPeer(const std::string& address = "127.0.0.1");
    ~ScriptedSSDPPeer();

    uint16_t port() const { return port_; }
    void setScript(Script script);
    // The datagrams received so far.
    std::vector<std::string> received() const;
    bool waitForReceived(size_t n, std::chrono::milliseconds timeout = kPatience) const;
    // Sends one datagram to 127.0.0.1:port.
    void sendTo(uint16_t port, const std::string& datagram) const;

private:
    void run();

    int socket_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    Script script_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace orv::fakes
