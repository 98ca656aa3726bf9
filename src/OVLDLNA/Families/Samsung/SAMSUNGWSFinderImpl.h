#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/FamilyDeviceList.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSDevice.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "OVLDLNA/Families/Samsung/WSDeviceDelegate.h"

namespace orv {

// The Samsung TVs that may run the receiver app: wraps supported Tizen renderers as they
// reach the registry, keeps them, moves them into and out of the registry, and forwards
// playback to them.
class SAMSUNGWSFinderImpl final : public SAMSUNGWSFinder,
                                  public WSDeviceDelegate,
                                  public std::enable_shared_from_this<SAMSUNGWSFinderImpl> {
public:
    static constexpr char kSupportListName[] = "samsungNativeAppSupportList_MAC_v2.json";

    struct Config {
        // Handed to every device; its main loop, HTTP client and registry hooks serve the finder too.
        SAMSUNGWSDevice::Services device;
        // Base URL of the support list; empty: no list, so every TV stays on DLNA.
        std::string supportListURL;
        std::function<bool()> getExtension;
    };

    // Starts the support-list download.
    static std::shared_ptr<SAMSUNGWSFinderImpl> create(Config config);

    // Registry side.
    std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    std::shared_ptr<OVLRendererDevice> deviceWithDLNAUUID(const std::string& uuid) override;
    void WSDeviceRemoved(const std::shared_ptr<OVLRendererDevice>& device) override;
    void resetDeviceList() override;
    // Fetches the support list, once.
    void start() override;

    // Look-ups.
    std::shared_ptr<SAMSUNGWSDevice> deviceWithUUID(const std::string& uuid) const;
    std::shared_ptr<SAMSUNGWSDevice> deviceWithHost(const std::string& host) const;
    std::vector<std::shared_ptr<SAMSUNGWSDevice>> activeDevices() const;
    std::vector<std::shared_ptr<SAMSUNGWSDevice>> WSDevices() const;
    std::optional<std::vector<std::string>> samsungNativeAppSupportList() const;
    bool checkIfAppCanBeInstalledOnDevice(const OVLRendererDevice& device) const;

    // Playback.
    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>& device) override;
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device);
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) override;
    void getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device);
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;

    // Installation, by the TV's address.
    void installSamsungAppOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void checkSamsungReceiverAppInstallStatus(const std::string& host, std::function<void(bool)> completion);
    bool isSamsungNativeAppInstalledOnTV(const std::string& host) const;

    void onStop();

    // WSDeviceDelegate
    void WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>& device, bool isActive) override;
    void WSDeviceRemoved(const std::shared_ptr<SAMSUNGWSDevice>& device) override;
    void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) override;

private:
    explicit SAMSUNGWSFinderImpl(Config config);
    void downloadSamsungNativeAppSupportFile();
    void storeSupportList(const platform::HttpResponse& response);
    void createWSDevicefromZUZ(const std::shared_ptr<OVLRendererDevice>& relayDevice);
    void removeDevice(const std::shared_ptr<SAMSUNGWSDevice>& device);
    std::shared_ptr<SAMSUNGWSDevice> byUUID(const std::shared_ptr<OVLRendererDevice>& device) const;
    platform::RunLoop& loop() const;

    Config config_;
    FamilyDeviceList<SAMSUNGWSDevice> WSDevices_;
    mutable std::mutex mutex_;  // guards the support list
    std::optional<std::vector<std::string>> supportList_;
    std::atomic<bool> started_{false};
};

}  // namespace orv
