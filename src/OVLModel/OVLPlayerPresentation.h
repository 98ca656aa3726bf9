#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace orv {

// OVLRendererKind: the receiver family code `mrType`. 3 and 6 are not used.
enum class OVLRendererKind : int32_t {
    LocalDevice = 0,
    UPnPRenderer = 1,
    Chromecast = 2,
    Roku = 4,
    ReceiverApp = 5,
    CloudRelay = 7,
};

// OVLConnectionPermissionState: the TV's own connection prompt.
enum class OVLConnectionPermissionState : int32_t {
    Granted = 0,
    NotYetGranted = 1,
    Denied = 2,
    WrongPIN = 3,
    NoAnswer = 4,
};

// What the application and the facade read of any receiver. The optional operations
// answer "not implemented" by default (an empty optional, or false for operations without
// a result), so callers keep the responds-to test of the original.
class OVLPlayerPresentation {
public:
    using BoolCompletion = std::function<void(bool)>;
    virtual ~OVLPlayerPresentation() = default;

    virtual std::optional<std::string> friendlyName() const = 0;
    virtual void setFriendlyName(std::optional<std::string> friendlyName) = 0;
    virtual std::optional<std::string> modelName() const = 0;
    virtual void setModelName(std::optional<std::string> modelName) = 0;
    virtual std::optional<std::string> modelDescription() const = 0;
    virtual void setModelDescription(std::optional<std::string> modelDescription) = 0;
    virtual std::optional<std::string> uuid() const = 0;
    virtual void setUuid(std::optional<std::string> uuid) = 0;
    virtual std::optional<std::string> manufacturer() const = 0;
    virtual void setManufacturer(std::optional<std::string> manufacturer) = 0;
    virtual bool canControlVolume() const = 0;
    virtual void setCanControlVolume(bool canControlVolume) = 0;
    virtual bool canMute() const = 0;
    virtual void setCanMute(bool canMute) = 0;
    virtual std::optional<std::string> alias() const = 0;
    virtual void setAlias(std::optional<std::string> alias) = 0;
    virtual std::optional<std::string> host() const = 0;
    virtual void setHost(std::optional<std::string> host) = 0;
    virtual OVLRendererKind mrType() const = 0;
    virtual void setMrType(OVLRendererKind mrType) = 0;
    virtual bool isActive() const = 0;
    virtual void setIsActive(bool isActive) = 0;
    virtual std::optional<std::string> resolution() const = 0;
    virtual void setResolution(std::optional<std::string> resolution) = 0;
    virtual std::optional<std::string> productCap() const = 0;
    virtual void setProductCap(std::optional<std::string> productCap) = 0;
    virtual bool supportsNativePlayer() const = 0;
    virtual void setSupportsNativePlayer(bool supportsNativePlayer) = 0;
    virtual bool isCurrentDevice() const = 0;
    virtual void setIsCurrentDevice(bool isCurrentDevice) = 0;
    virtual bool supportsNativeHLS() const = 0;
    virtual void setSupportsNativeHLS(bool supportsNativeHLS) = 0;
    virtual std::optional<std::string> location() const = 0;
    virtual void setLocation(std::optional<std::string> location) = 0;
    virtual double playbackAccelerationMarginSec() const = 0;
    virtual void setPlaybackAccelerationMarginSec(double seconds) = 0;
    virtual OVLConnectionPermissionState connectionPermissionState() const = 0;
    virtual void setConnectionPermissionState(OVLConnectionPermissionState state) = 0;

    // Implemented by every record.
    virtual bool isIOSDevice() const = 0;
    virtual bool matchesUUID(const std::optional<std::string>& uuid) const = 0;
    virtual std::optional<std::string> iconURL() const = 0;
    virtual void setIconURL(std::optional<std::string> iconURL) = 0;
    virtual std::optional<std::string> applicationURL() const = 0;
    virtual void setApplicationURL(std::optional<std::string> applicationURL) = 0;

    // Optional operations.
    virtual std::optional<bool> doesSupportNativePlayerForDevice() const { return std::nullopt; }
    virtual std::optional<bool> isNativePlayerRequiredForDevice() const { return std::nullopt; }
    virtual bool setContinueWithoutReceiverApp(bool /*continueWithout*/) { return false; }
    virtual std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t /*playbackStartNs*/,
                                                                 uint64_t /*accumulatedSkippedFrameTimeNs*/,
                                                                 uint32_t /*fps*/,
                                                                 uint32_t /*maxKeyFrameInterval*/) {
        return std::nullopt;
    }
    // A null URL clears the receiver's playback URL. False: the receiver refused it and cannot
    // play it now; empty: not implemented.
    virtual std::optional<bool> setPlaybackURL(const std::optional<std::string>& /*url*/) { return std::nullopt; }
    // Whether playing `url` can start now, answered once on the main loop; a receiver about to
    // be ready is waited for a bounded time first. False: not implemented, no answer comes.
    virtual bool isReadyToPlayURL(const std::optional<std::string>& /*url*/, BoolCompletion /*completion*/) {
        return false;
    }
    virtual std::optional<bool> isConnecting() const { return std::nullopt; }
    virtual std::optional<bool> isConnected() const { return std::nullopt; }
    virtual std::optional<bool> isNativeAppConnected() const { return std::nullopt; }
    virtual bool isNativePlayerInstalled(BoolCompletion /*completion*/) { return false; }
    virtual bool requestNativePlayerInstallation() { return false; }
    virtual bool launchNativePlayerIfRequired(BoolCompletion /*completion*/) { return false; }
    virtual std::optional<bool> isNativePlayerReady() const { return std::nullopt; }
    virtual std::optional<bool> isConnectionRequired() const { return std::nullopt; }
    virtual std::optional<std::string> getDLNAUUID() const { return std::nullopt; }
    virtual bool sendAppInformationUpdate(const platform::ValueDictionary& /*information*/) { return false; }
    virtual bool startWSServer() { return false; }
    virtual std::optional<bool> doesNativePlayerHandleStreamOrientation() const { return std::nullopt; }
    virtual std::optional<bool> doesNativePlayerNeedOriginalResolution() const { return std::nullopt; }
    virtual bool doesNativePlayerSupportAds(BoolCompletion /*completion*/) { return false; }
    virtual std::optional<double> getDeviceOSVersion() const { return std::nullopt; }
    virtual std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() const { return std::nullopt; }
    virtual bool sendPin(const std::string& /*pin*/, BoolCompletion /*completion*/) { return false; }
    virtual bool setTVConnectionState(bool /*state*/) { return false; }
    virtual bool setTVInstallationState(bool /*state*/) { return false; }
    virtual bool setTVLaunchState(bool /*state*/) { return false; }
    virtual bool setMediaPlayUrl(const std::optional<std::string>& /*url*/) { return false; }
    virtual std::optional<std::string> getPlaybackWebServerInstanceIpAddress() const { return std::nullopt; }
    virtual std::optional<std::string> getPlaybackWebServerInstancePort() const { return std::nullopt; }
};

}  // namespace orv
