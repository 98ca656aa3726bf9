#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Server/CMAFFragment.h"
#include "platform/Value.h"

namespace orv {

class OVLHTTPConnection;
class OVLHTTPResponse;

// The part of the SDK delegate (`OrvanelleDelegate`) that the HTTP server calls. Every
// method is optional: the defaults answer "not implemented", and callers keep the
// responds-to behaviour. OrvanelleDelegate derives from it.
class OVLStreamingDelegate {
public:
    using CMAFCompletion = CMAFFragmentBlock;
    using DataCompletion = std::function<void(platform::Bytes data, bool processPackets)>;

    virtual ~OVLStreamingDelegate() = default;

    // Hands `completion` the oldest queued fragment, or keeps it until the next one is
    // produced; called once per fragment, the initialisation segment first. A status other
    // than Fragment ends the stream (no session runs). Answers false
    // when not implemented (the completion is then never called).
    virtual bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) {
        (void)maxLength;
        (void)completion;
        return false;
    }

    // A receiver's live stream is about to make its first pull: whatever it receives first
    // must start the stream (initialisation segment, key frame), even when another receiver
    // was served before.
    virtual void willStartCMAFStream() {}

    // Calls `completion` with up to `length` bytes of live MPEG-TS; true in its second
    // argument asks for per-packet processing of each 188-byte packet. May block until data
    // is ready. Answers false when not implemented (the completion is then never called).
    virtual bool readDataOfLength(uint64_t length, DataCompletion completion) {
        (void)length;
        (void)completion;
        return false;
    }
    // Whether live mirroring has gone idle; empty when not implemented.
    virtual std::optional<bool> liveStreamIsIdle() { return std::nullopt; }
    // A receiver (re)connected to the live transport stream.
    virtual void resetLiveStream() {}
    // A receiver lost part of the live stream (a relay dropped frames): the next frame should
    // be a key frame it can resume at.
    virtual void liveStreamNeedsKeyFrame() {}
    // Bytes of the live stream that left the engine and still wait on the way to a receiver
    // (a relay pump's queue, its connection and socket): they count as the sender's backlog.
    virtual void liveStreamDownstreamBytes(uint64_t bytes) { (void)bytes; }
    // The way to a receiver dropped media because it could not carry it: a lower tier is due.
    virtual void liveStreamDownstreamDropped() {}

    // Empty when not implemented.
    virtual std::optional<bool> willRespondWithResponse(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
    virtual std::shared_ptr<OVLHTTPResponse> responseForPath(const std::string& path,
                                                             const std::shared_ptr<OVLHTTPConnection>& connection,
                                                             bool shouldResetPosition) {
        (void)path;
        (void)connection;
        (void)shouldResetPosition;
        return nullptr;
    }
};

}  // namespace orv
