#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"
#include "OVLDLNA/Registry/OVLCurrentDeviceChangedNotification.h"
#include "app/engine/DMRDevicesAndMedia.h"
#include "app/engine/DMRMirroringEngine.h"
#include "app/pipeline/CurrentReceiverSource.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/RunLoop.h"

namespace orv {

class FeatureProtocol;
class OVLRendererDevice;
class OrvanelleDelegate;

namespace platform {
class UserDefaults;
}


// The application's receiver manager, built by the application root once the SDK has its
// delegate; the root hands it to whoever needs it. It keeps the detected
// receivers this build mirrors to, the detected receivers of other kinds, and the current
// receiver; it answers the pipeline's questions about the current receiver and forwards the
// user interface's receiver-app questions to the receiver when it answers them.
//
// Lists and the current receiver are written on the main loop only; the pipeline reads the
// current receiver from its own queues, so every read and write goes through a lock.
class DMRManager : public CurrentReceiverSource {
public:
    using Device = std::shared_ptr<OVLRendererDevice>;
    using DeviceList = std::vector<Device>;
    using BoolCompletion = std::function<void(bool)>;

    // Everything the manager talks to. Empty members: no facade or engine (nothing detected,
    // nothing to stop), no SDK start, the hardware encoder probe and the shared settings suite.
    struct Dependencies {
        std::shared_ptr<DMRDevicesAndMedia> devicesAndMedia;
        std::shared_ptr<DMRMirroringEngine> mirroringEngine;
        std::function<bool()> isHWAcceleratedEncoderAvailable;
        std::function<void(bool)> setExtension;
        std::function<void(std::shared_ptr<OrvanelleDelegate>, std::shared_ptr<FeatureProtocol>)> startWithDelegate;
        // The switches the SDK starts with; the shipped ones when empty.
        std::shared_ptr<FeatureProtocol> features;
        std::shared_ptr<platform::UserDefaults> sharedSettings;
        // Required: the settings the root is handed.
        platform::UserDefaults* userDefaults = nullptr;
        // Where list refreshes are gathered; without one each change refreshes at once.
        platform::RunLoop* mainLoop = nullptr;
        // The aliases the manager mirrors to; validAliasses() when empty.
        std::vector<std::string> mirroringTargets;
        // The sender's details the apps are told, as the application publishes them; the
        // defaults when null.
        std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo;
        // Required: where a change of the current receiver is told.
        platform::NotificationCenter* center = nullptr;
    };
    // Changes of the device count within this time share one refresh of the lists.
    static constexpr auto kListRefreshDelay = std::chrono::milliseconds(250);
    // Makes the manager; nothing is started before start(). Throws std::invalid_argument
    // without a centre or settings.
    static std::shared_ptr<DMRManager> create(Dependencies dependencies);
    // Starts the SDK through `startWithDelegate` (given by the root) with the engine's
    // delegate, then fills the lists and follows the facade's device count. Once.
    void start();
    ~DMRManager() override;
    DMRManager(const DMRManager&) = delete;
    DMRManager& operator=(const DMRManager&) = delete;

    static std::vector<std::string> validAliasses();
    // The aliases of `supportedDevices`: the dependencies' targets, else validAliasses().
    std::vector<std::string> mirroringTargets() const;
    std::vector<std::string> otherSupportedAliasValidAliasses() const;
    static std::vector<std::string> validAliasesForFastSearch();

    void refreshSupportedDeviceList();
    void refreshOtherSupportedAliasDeviceList();

    std::string currentDeviceAlias() const override;
    bool isCurrentDeviceHLS() const override { return false; }
    bool isCurrentDeviceCMAF() const override;
    void resumeAmazonFlingController() {}
    void suspendAmazonFlingController() {}
    bool doesCurrentDeviceSupportFastSearch() const;
    bool doesCurrentDeviceSupportCodec(int codec, float fps, int height) const override;
    bool doesCurrentDeviceSupport4KResolution() const;
    Device getSupportedDeviceWithFriendlyName(const std::optional<std::string>& name) const;
    int64_t getSupportedDeviceIndexWithFriendlyName(const std::optional<std::string>& name) const;

    // Receiver-app questions; a null device means the current one.
    bool isConnectionRequiredForDevice(const Device& device) const;
    std::optional<std::string> getDLNAuuidForDevice(const Device& device) const;
    bool doesNativePlayerExistForDevice(const Device& device) const;
    bool isNativePlayerRequiredForDevice(const Device& device) const;
    void isNativePlayerInstalledOnDevice(const Device& device, BoolCompletion completion);
    bool isNativePlayerReadyOnDevice(const Device& device) const;
    void requestNativePlayerInstallationOnDevice(const Device& device);
    void launchNativePlayerIfRequiredOnDevice(const Device& device, BoolCompletion completion);
    // Whether a session can start on the device now, on the road this machine's encoder takes
    // it; a receiver that may be ready soon is waited for. Answered on the main loop, at once
    // where the device knows.
    void isDeviceReadyToMirror(const Device& device, BoolCompletion completion);
    void doesNativePlayerSupportAdsOnDevice(const Device& device, BoolCompletion completion);
    platform::UserDefaults& getUserDefaults() const;
    void sendAppInformationUpdateToDevice(const Device& device);
    void sendPinToDevice(const Device& device, const std::string& pin, BoolCompletion completion);
    platform::UserDefaults& sharedSettings() const;
    void disableNativePlayerOnDevice(const Device& device);
    bool doesNativePlayerHandleStreamOrientationOnDevice(const Device& device) const;
    bool doesNativePlayerNeedOriginalResolutionOnDevice(const Device& device) const;

    Device currentDevice() const override;
    void setCurrentDevice(Device device);
    DeviceList supportedDevices() const { return supportedDevices_.get(); }
    DeviceList otherSupportedAliasDevices() const;
    // Observers of "supportedDevices" hear the new list at the end of every refresh.
    platform::Observable<DeviceList>& supportedDevicesObservable() { return supportedDevices_; }

    bool isTVLost() const { return isTVLost_; }
    void setIsTVLost(bool lost) { isTVLost_ = lost; }
    bool supportNativePlayers() const { return supportNativePlayers_; }
    void setSupportNativePlayers(bool support) { supportNativePlayers_ = support; }

    // The alias answered while no receiver is current.
    static constexpr const char* kDefaultAlias = "SamsungTV";
    // In the settings shared with the extension: whether native players are offered, and the
    // alias the extension last mirrored to.
    static constexpr const char* kSupportNativePlayersKey = "supportNativePlayers";
    static constexpr const char* kDeviceAliasKey = "device.alias";

private:
    explicit DMRManager(Dependencies dependencies);
    void deviceCountChanged();
    // True when the current receiver, of a kind outside `validAliasses`, is still detected.
    bool keepCurrentDeviceOfAnotherKind();
    // The argument, else the current device; logs the warning with `operation` when both
    // are missing.
    Device resolve(const Device& device, const char* operation) const;

    Dependencies deps_;
    bool isTVLost_ = false;
    bool supportNativePlayers_ = true;
    // Probed once at start: which encoder a session runs decides a receiver's road.
    bool hasHWEncoder_ = false;

    mutable std::mutex mutex_;
    Device currentDevice_;
    DeviceList otherSupportedAliasDevices_;
    platform::Observable<DeviceList> supportedDevices_;
    std::shared_ptr<void> deviceCountObservation_;
    platform::TimerHandle refreshTimer_;  // main loop only
    bool refreshScheduled_ = false;       // main loop only
    bool started_ = false;
};

}  // namespace orv
