#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv {

class OVLHTTPConnection;
class OVLHTTPResponse;

// The part of the SDK delegate (`OrvanelleDelegate`) that the HTTP server calls. Every
// method is optional: the defaults answer "not implemented", and callers keep the
// responds-to behaviour. OrvanelleDelegate derives from it.
class OVLStreamingDelegate {
public:
    // Flags of a CMAF fragment.
    static constexpr uint64_t kCMAFFlagKeyFrame = 1;
    static constexpr uint64_t kCMAFFlagInitialisationSegment = 4;

    using CMAFCompletion = std::function<void(platform::Bytes fragment, uint64_t startCTS, uint64_t duration,
                                              uint64_t sequenceNumber, uint64_t flags)>;

    virtual ~OVLStreamingDelegate() = default;

    // Hands `completion` the oldest queued fragment, or keeps it until the next one is
    // produced; called once per fragment, the initialisation segment first. Answers false
    // when not implemented (the completion is then never called).
    virtual bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFCompletion completion) {
        (void)maxLength;
        (void)completion;
        return false;
    }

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
