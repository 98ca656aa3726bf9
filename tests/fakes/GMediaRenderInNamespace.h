#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fakes/NetworkNamespace.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"

namespace orv::fakes {

// A real UPnP renderer (gmediarender, GStreamer output into fake sinks) inside a network
// namespace of its own, joined to this host by a veth pair with private addresses only on
// that pair. libupnp will not serve on loopback, hence the namespace. Names carry the pid and
// the address block is held by a lock for the object's life, so parallel runs on one machine
// never meet; everything is removed again by the destructor, and what a killed run left by
// the next run.
class GMediaRenderInNamespace {
public:
    // Null, with the reason in `whyNot`, where namespaces or gmediarender are unavailable.
    // Returns once the renderer says it is ready for rendering: it answers actions a moment
    // before that, and one still running when it gets ready makes it abort on its own
    // assertion. A renderer that started but never got ready fails the test with its output.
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
    // Removed with the renderer, and by the next run if this one is killed.
    std::filesystem::path scratchDir() const { return namespace_->scratchDir(); }
    // The tail of what the renderer printed, and whether it still runs: for the message of a
    // failed test.
    std::string output() const;
    bool running() const;
    // Ends the renderer at once, as a crash would.
    void kill();

    // Polls `condition` in real time like fakes::waitUntil, but gives up as soon as the
    // renderer is gone: no wait outlasts a dead peer.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience,
                   std::chrono::milliseconds poll = std::chrono::milliseconds(100)) const;

    // The address block a renderer's pair uses, held by a lock on a file until `release`
    // (or the process's end): the first free one from `preferred` on. -1 when none is free.
    static int claimAddressBlock(int preferred, int& lockFd);
    static constexpr int kAddressBlocks = 16384;

private:
    GMediaRenderInNamespace() = default;

    std::unique_ptr<NetworkNamespace> namespace_;
    std::string hostInterface_;
    std::string hostAddress_;
    std::string peerAddress_;
    std::string uuid_;
    std::string friendlyName_;
    std::string outputFile_;
    int blockLock_ = -1;
    pid_t pid_ = -1;
    mutable bool exited_ = false;
};

}  // namespace orv::fakes
