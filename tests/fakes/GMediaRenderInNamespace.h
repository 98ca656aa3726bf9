#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"

namespace orv::fakes {

// A real UPnP renderer (gmediarender, GStreamer output into fake sinks) inside a network
// namespace of its own, joined to this host by a veth pair with private addresses only on
// that pair. libupnp will not serve on loopback, hence the namespace. Names and addresses
// are unique per process so parallel tests do not meet; everything is removed again by the
// destructor.
class GMediaRenderInNamespace {
public:
    // Null, with the reason in `whyNot`, where namespaces or gmediarender are unavailable.
    // With `soundFile`, the sound the renderer decodes is written there as it plays, as
    // 16-bit mono PCM at 44.1 kHz: what a person in front of it would hear.
    static std::unique_ptr<GMediaRenderInNamespace> start(std::string& whyNot, const std::string& soundFile = {});
    ~GMediaRenderInNamespace();
    GMediaRenderInNamespace(const GMediaRenderInNamespace&) = delete;
    GMediaRenderInNamespace& operator=(const GMediaRenderInNamespace&) = delete;

    const std::string& hostAddress() const { return hostAddress_; }  // our end of the pair
    const std::string& peerAddress() const { return peerAddress_; }  // the renderer's end
    const std::string& uuid() const { return uuid_; }
    const std::string& friendlyName() const { return friendlyName_; }
    // What the renderer printed, and whether it still runs: for the message of a failed test.
    std::string output() const;
    bool running() const;
    // It ended on an assertion of its own (its change-event bookkeeping aborts now and then).
    bool abortedOnItsOwnAssertion() const;

private:
    GMediaRenderInNamespace() = default;

    std::unique_ptr<NetworkNamespace> namespace_;
    std::string hostInterface_;
    std::string hostAddress_;
    std::string peerAddress_;
    std::string uuid_;
    std::string friendlyName_;
    std::string outputFile_;
    pid_t pid_ = -1;
};

}  // namespace orv::fakes

