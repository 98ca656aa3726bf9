#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OVLCommon/OVLSDKAlertDelegate.h"
#include "OVLSDK/OVLSDKStatus.h"
#include "OVLDLNA/Server/OVLStreamingDelegate.h"
#include "platform/Value.h"

namespace orv {

// What the application implements for the SDK: the SDK pulls media data through it and
// reports status, failures and alerts to it. Every method is optional. The defaults answer
// "not implemented" (an empty optional, or false from a method without a result), and the
// SDK skips the call or the answer exactly where it would skip an unimplemented method.
// The SDK calls these on the thread named with each method, never under its own locks.
class OrvanelleDelegate : public OVLSDKAlertDelegate, public OVLStreamingDelegate {
public:
    // The HTTP server's calls (CMAF pulls, "/mirror..." responses) come from OVLStreamingDelegate.
    using DataCompletion = OVLStreamingDelegate::DataCompletion;
    using URLCompletion = std::function<void(std::optional<std::string> url)>;

    // Every status report, on the thread that changed the status (the caller of the start,
    // or the thread that noticed a change of the network).
    virtual bool orvanelleStatusChanged(OVLSDKStatus status) {
        (void)status;
        return false;
    }
    virtual bool playOnSelectedDevice(const std::string& url) {
        (void)url;
        return false;
    }
    virtual bool didDetectVideosOnPage(platform::ValueArray& videos) {
        (void)videos;
        return false;
    }
    // The polled renderer's transport status: 0 OK, 1 error occurred, 2 media end, 3 URI,
    // 4 prepare.
    virtual bool updateTransportStatus(int32_t status) {
        (void)status;
        return false;
    }
    // 6 playback failed to start, 7 playback failed while playing: the application is
    // expected to stop its session.
    virtual bool playbackFailedWithError(int32_t code) {
        (void)code;
        return false;
    }
    virtual bool resolveURL(const std::string& url, const std::string& urlBeforeRedirection,
                            URLCompletion completion) {
        (void)url;
        (void)urlBeforeRedirection;
        (void)completion;
        return false;
    }
    // MPEG-TS of about `duration` seconds (in: wanted, out: delivered). The live HLS store
    // calls it without asking, so a delegate serving live HLS implements it.
    virtual std::optional<platform::Bytes> readDataSegmentOfDuration(double& duration) {
        (void)duration;
        return std::nullopt;
    }
    virtual std::optional<std::vector<std::string>> getKeysForDataSegments() { return std::nullopt; }
    virtual std::optional<double> durationForElementWithKey(const std::string& key) {
        (void)key;
        return std::nullopt;
    }
    virtual bool HLSInitialClear() { return false; }
    virtual std::optional<float> durationForThinStream(uint64_t value) {
        (void)value;
        return std::nullopt;
    }
    virtual bool rokuDeviceDidBecomeActive(const std::string& uuid) {
        (void)uuid;
        return false;
    }

    // Asked by the SDK outside the protocol proper.
    virtual std::optional<bool> automaticDevicePicker() { return std::nullopt; }
    // Before each hand-off of a URL to a renderer.
    virtual bool willStartPlayURL() { return false; }
    virtual bool goToNowPlayingView() { return false; }
};

}  // namespace orv
