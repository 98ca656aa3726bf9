#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orv::fakes {

class NetworkNamespace;

// The independent mDNS responder of tests/peers/mdns (the multicast-dns npm package),
// started inside a test's network namespace and ended by the process id it started.
class MDNSResponderPeer {
public:
    // `configJson` as responder.js reads it. Null with the reason when node or the
    // package is missing or the responder does not come up.
    static std::unique_ptr<MDNSResponderPeer> start(const NetworkNamespace& ns, const std::string& configJson,
                                                    std::string* error);
    ~MDNSResponderPeer();

    // One JSON command line (see responder.js); waits for its acknowledgement.
    bool command(const std::string& json);
    // The next line the responder printed, or empty when none came in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

private:
    MDNSResponderPeer() = default;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
};

}  // namespace orv::fakes
