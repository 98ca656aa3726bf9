#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Families/FamilyDeviceList.h"
#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/LG/SSDPDiscoveryProvider.h"

namespace orv {

// LG TVs from our own SSDP search, each kept as one LGTVWSDevice with its control link. A
// DLNA renderer on a known TV's host is replaced by the TV's device, which takes over its
// uuid; the TV's own path joins the registry once its receiver app is found. Playback
// requests go to the TV of the record's host, on the loop.
class LGTVWSFinderImpl : public LGTVWSFinder,
                         public DiscoveryProviderDelegate,
                         public std::enable_shared_from_this<LGTVWSFinderImpl> {
public:
    static constexpr char kSupportListName[] = "lgNativeAppSupportList_MAC.json";

    struct Config {
        platform::RunLoop* loop = nullptr;
        SSDPDiscoveryProvider::Config discovery;
        // Every device's services, the registry among them; the finder fills in its own hooks.
        LGTVWSDevice::Services device;
        size_t maxDevices = 64;
        // Where the list of webOS versions the receiver app supports (a JSON array) is read: the
        // base URL, to which the list's file name is added. Empty: every version.
        std::string supportListURL;
    };

    static std::shared_ptr<LGTVWSFinderImpl> create(Config config);
    ~LGTVWSFinderImpl() override;

    void startWebOSSearch() override;
    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>& device) override;
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void seekMedia(uint64_t seconds, const std::shared_ptr<OVLRendererDevice>& device) override;
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    bool isAppInstalledInDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void playStopped(const std::shared_ptr<OVLRendererDevice>& device) override;
    void initStarted(const std::shared_ptr<OVLRendererDevice>& device) override;
    std::shared_ptr<OVLRendererDevice> deviceWithHost(const std::string& host) override;
    std::shared_ptr<OVLRendererDevice> FindNativePlayerOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void resetDeviceList() override;
    void addDeviceFromZUZ(const std::shared_ptr<ZUZDevice>& device) override;

    // DiscoveryProviderDelegate, on the loop.
    void didFindWebOSService(const ServiceDescription& service) override;
    void didLoseWebOSService(const ServiceDescription& service) override;
    void didFailWithError(const std::string&) override {}
    void checkNewAddress(const std::string& uuid, const std::string& address, std::function<void(bool)> done) override;
    bool holdsCheckFor(const std::string& uuid) override;
    void checkHeldAddress(const std::string& uuid, const std::string& address, std::function<void(bool)> done) override;

    // A receiver app's message while no receiver-app device is current: the TV with that
    // host, when the message came from it, becomes active (or current) and takes it.
    bool routeMessage(const std::string& uuid, const std::string& peer, const platform::ValueDictionary& message);
    std::optional<bool> claimEnvelope(const std::string& peer, const ReceiverEnvelope& envelope) override;
    void LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device);
    std::vector<std::shared_ptr<LGTVWSDevice>> devices() const;

    bool isVersionAvailableForNativeApp(double version) const;
    // The downloaded list: entries read as numbers; anything but an array is ignored.
    void setSupportListText(const std::string& text);
    void downloadLGNativeAppSupportFile();

private:
    explicit LGTVWSFinderImpl(Config config);
    LGTVWSDevice::Services deviceServices();
    // Our device with that record's host, run on the loop.
    void onDevice(const std::shared_ptr<OVLRendererDevice>& record, const char* missing,
                  std::function<void(LGTVWSDevice&)> task);
    void onLoop(const std::shared_ptr<LGTVWSDevice>& device, std::function<void(LGTVWSDevice&)> task);
    std::shared_ptr<LGTVWSDevice> takeDevice(const std::string& uuid);
    std::shared_ptr<LGTVWSDevice> deviceWithUUID(const std::string& uuid) const;
    void adoptService(const ServiceDescription& service);
    // The key pinned when the TV was paired, listed now or not.
    std::optional<std::string> pinnedKeyOf(const std::string& uuid) const;
    // A TV without a pinned key has nothing to show: done(true) at once.
    void checkPinnedKey(const std::string& uuid, const std::string& address, std::function<void(bool)> done,
                        bool held);
    // One look at a time per TV: `done(true)` once `address` showed the pinned key; on the loop.
    // `held`: the address the TV's record is held at, looked at once another showed the key.
    void checkMove(const std::string& uuid, const std::string& address, const std::string& pin,
                   std::function<void(bool)> done, bool held = false);
    void withdraw(const std::shared_ptr<LGTVWSDevice>& device);
    // The renderer a TV stood for, kept past the TV's absence so that it is asked for at once
    // when the TV is back.
    void rememberRenderer(const LGTVWSDevice& tv, const OVLRendererDevice& renderer);
    void lookUpRenderer(const ServiceDescription& service);

    Config config_;
    std::shared_ptr<SSDPDiscoveryProvider> provider_;
    FamilyDeviceList<LGTVWSDevice> devices_;
    // On the loop.
    std::shared_ptr<LGTVWSDevice> renderingDevice_, pendingDevice_;
    std::optional<std::string> pendingPreviousUUID_;
    // A paired TV announced elsewhere: one look at the new address at a time, by uuid.
    class MoveCheck;
    std::map<std::string, std::shared_ptr<MoveCheck>> moveChecks_;
    struct KnownRenderer {
        std::optional<std::string> uuid, location;
    };
    // By the TV's own uuid; on the loop.
    std::map<std::string, KnownRenderer> renderers_;
    mutable std::mutex listMutex_;
    std::optional<std::vector<double>> supportList_;
};

}  // namespace orv
