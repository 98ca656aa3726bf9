#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OVLDLNA/Families/Relay/ZUZDevice.h"
#include "OVLDLNA/Families/Relay/ZUZDeviceDelegate.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "OVLDLNA/Families/Relay/ZUZRelayLink.h"
#include "OVLDLNA/Families/Relay/ZUZSessionStore.h"
#include "OVLDLNA/Families/RegistryPort.h"
#include "platform/RunLoop.h"

namespace orv {

class FireTVFinder;
class LGTVWSFinder;

// The SDK's one connection to the cloud relay: joins sessions, turns every player peer into
// a relay device, offers the remote ones to the registry, hands LG and Fire TV players to
// their finders and carries every device's and pump's messages.
class ZUZFinderImpl final : public ZUZFinder,
                            public ZUZDeviceDelegate,
                            public std::enable_shared_from_this<ZUZFinderImpl> {
public:
    static constexpr const char* kEndpointKey = "cloudRelayEndpoint";
    static constexpr const char* kCAFileKey = "cloudRelayCAFile";
    // Past this backlog on the link no new media cut is taken: a stalled relay must not take
    // memory. A cut begun is finished and control messages always go, ahead of the media.
    static constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;
    // Players of all sessions together, as the other discoveries cap their receivers.
    static constexpr size_t kMaxDevices = 256;
    // A link must stay up this long before the reconnect wait starts over: a relay that
    // drops us right after each handshake is retried at the growing wait.
    static constexpr auto kStableLinkTime = std::chrono::seconds(60);

    struct Config {
        std::string endpoint;  // https:// or wss://; empty: the relay is off
        std::string extraCAFile;
        bool isExtension = false;
        std::filesystem::path sessionStore;
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds maxRetry{30000};
    };
    struct Services {
        platform::RunLoop* relayQueue = nullptr;  // "queue_identifier": every relay callback, the retries
        ZUZRelayLink::Factory linkFactory;
        // Registry changes run there (the main loop); they are posted, never waited for.
        platform::RunLoop* mainLoop = nullptr;
        // Where the relay's players are filed; null: nowhere.
        RegistryPort* registry = nullptr;
        // The families that take the relay's players of their kind; null: none.
        std::shared_ptr<LGTVWSFinder> lg;
        std::shared_ptr<FireTVFinder> fireTV;
        ZUZDevice::Services device;
        std::function<void(const std::string&)> console;  // system-console lines
    };
    enum class LinkState { Off, Connecting, Open, Down };

    static std::shared_ptr<ZUZFinderImpl> create(Config config, Services services);
    ~ZUZFinderImpl() override;

    // ZUZFinder
    void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                   const std::shared_ptr<OVLRendererDevice>& device) override;
    void stopMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void connectToDeviceWithSessionID(const std::string& sessionID) override;
    void reloadDevices() override;
    void disconnectWS() override;
    // Nothing connects before this.
    void start() override;

    // ZUZDeviceDelegate
    bool sendMesageDict(const ZUZRelayMessage& message) override;
    size_t backlogBytes() const override;

    // A control message: never refused for the backlog, written ahead of queued media.
    bool sendMessageString(std::string text);
    void requestNearbySessionsIDs();
    void connectToPreviousSessions();
    void stopAll();
    void pauseMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device) override;
    void resumeMediaOnDevice(const std::shared_ptr<OVLRendererDevice>& device);
    void seekMedia(uint64_t position, const std::shared_ptr<OVLRendererDevice>& device) override;
    void getPositionFromDevice(const std::shared_ptr<OVLRendererDevice>& device);

    // The dispatch of one incoming message; runs on the relay queue.
    void parseReceivedData(const nlohmann::json& message);
    void didReceiveMessage(const std::string& text);

    std::shared_ptr<ZUZDevice> deviceWithUUID(const std::optional<std::string>& uuid) const;
    std::shared_ptr<ZUZDevice> deviceWithProxyID(const std::string& proxyID) const;
    std::shared_ptr<ZUZDevice> deviceWithSessionID(const std::string& sessionID) const;
    std::shared_ptr<ZUZDevice> deviceForRemoteID(const std::string& remoteID) const;
    std::vector<std::shared_ptr<ZUZDevice>> devices() const;

    LinkState linkState() const { return state_.load(); }
    // Closed for good by disconnectWS.
    bool isDisconnected() const;
    std::chrono::milliseconds nextRetryDelay() const;
    const ZUZSessionStore& sessionStore() const { return sessions_; }

private:
    ZUZFinderImpl(Config config, Services services);
    void setupInitialConnection();
    void linkDidOpen(uint64_t generation);
    void linkDidEnd(uint64_t generation, const std::string& line);
    void onRelayQueue(std::function<void()> work);
    void foundNewDevice(const std::shared_ptr<ZUZDevice>& device);
    void lostDevice(const std::shared_ptr<ZUZDevice>& device);
    void addMediaRenderer(const std::shared_ptr<ZUZDevice>& device);
    void removeMediaRenderer(const std::shared_ptr<ZUZDevice>& device);
    void createDevice(const std::string& remoteID, const std::string& sessionID);
    bool hasJoined(const std::string& sessionID) const;
    void receiveNext(uint64_t generation);
    std::chrono::milliseconds retryDelayLocked() const;
    // Answers whether one of them was playing.
    bool forgetPlayers();
    // A running session's player is gone: the SDK's delegate hears of a failed playback.
    void sessionLost();
    enum class Piece { Control, Media, LastMedia };
    bool send(std::string text, Piece piece, const std::string& peer);
    void console(const std::string& line) const;

    const Config config_;
    const Services services_;
    ZUZSessionStore sessions_;

    std::atomic<LinkState> state_{LinkState::Off};
    std::atomic<bool> dropLogged_{false};
    std::atomic<bool> capLogged_{false};

    mutable std::mutex mutex_;  // guards what follows; never held while calling out
    std::map<std::string, std::shared_ptr<ZUZDevice>> devices_;
    std::shared_ptr<ZUZRelayLink> link_;
    uint64_t generation_ = 0;
    bool everOpened_ = false;
    bool stopped_ = false;
    bool started_ = false;
    std::chrono::milliseconds retryDelay_;
    std::optional<platform::Clock::time_point> openedAt_;  // of the link now open
    platform::TimerHandle retry_;
    std::vector<std::string> joined_;  // sessions joined in this run, joined again after a reconnect
    std::set<std::string> cutsBegun_;  // peers whose media cut has begun on this link
};

}  // namespace orv
