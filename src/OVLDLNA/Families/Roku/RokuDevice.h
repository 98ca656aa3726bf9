#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace boost::asio {
class io_context;
}

namespace orv {

namespace platform {
class HttpClient;
class NotificationCenter;
struct HttpResponse;
}  // namespace platform

class RokuDevice;
class RokuControlSocket;

inline constexpr char OVLRokuProgressNotification[] = "OVLRokuMediaPlaybackProgressNotificationForDeviceAndMedia";

// Told by a Roku device about itself; the Roku finder.
class RokuDeviceDelegate {
public:
    virtual ~RokuDeviceDelegate() = default;
    virtual void rokuDeviceDetected(const std::shared_ptr<RokuDevice>& device, bool isActive) = 0;
    virtual void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& device) = 0;
    virtual void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& device) = 0;
};

// A Roku player with our receiver channel: checked and launched over its HTTP control
// interface (ECP), driven over the channel's control socket, whose progress lines are
// posted as OVLRokuProgressNotification. Its state lives on `loop`; public operations may be
// called from any thread.
class RokuDevice : public OVLRendererDevice, public std::enable_shared_from_this<RokuDevice> {
public:
    static constexpr const char* kAlias = "ROKU";
    static constexpr const char* kRelayAlias = "ROKU_Manual";
    static constexpr auto kCheckTimeout = std::chrono::milliseconds(1500);
    static constexpr auto kRequestTimeout = std::chrono::seconds(60);
    static constexpr auto kHeartbeatInterval = std::chrono::seconds(2);
    static constexpr auto kFlatlineRetry = std::chrono::milliseconds(100);
    static constexpr int kFlatlinesToLose = 5;
    static constexpr auto kFirstInstallCheck = std::chrono::seconds(10);
    static constexpr auto kInstallCheckInterval = std::chrono::seconds(5);
    // The store page stays open for the user this long; then nobody is waiting any more.
    static constexpr auto kInstallWaitLimit = std::chrono::minutes(5);
    static constexpr auto kConnectTimeout = std::chrono::seconds(30);
    static constexpr auto kWriteTimeout = std::chrono::milliseconds(200);
    static constexpr auto kReconnectDelay = std::chrono::seconds(1);
    static constexpr int kMaxConnectAttempts = 40;
    static constexpr auto kPositionRequestDelay = std::chrono::seconds(1);
    // A progress line longer than this without its end is dropped.
    static constexpr size_t kMaxPendingLine = 64 * 1024;

    struct Environment {
        std::shared_ptr<platform::HttpClient> http;
        boost::asio::io_context* ioContext = nullptr;
        // Required: where the device's state and timers live.
        platform::RunLoop* loop = nullptr;
        std::string rokuAppID;  // the receiver channel's id in the channel store
        uint16_t ecpPort = 8060;
        uint16_t controlPort = 54321;
        // The local proxy URL of a remote HLS URL.
        std::function<std::string(const std::string&)> hlsProxyURL;
        // What the receiver apps are told about the sender (its device type and orientation).
        std::function<std::optional<ReceiverAppInfo>()> senderInfo;
        // This machine's addresses: a relay player's record never sends to them.
        std::function<std::vector<std::string>()> ownAddresses;
        // Required: where the device posts its progress.
        platform::NotificationCenter* center = nullptr;
    };

    // `isRelayDevice`: the record stands for a player behind the cloud relay.
    static std::shared_ptr<RokuDevice> initWithDevice(const OVLRendererDevice& record,
                                                      std::weak_ptr<RokuDeviceDelegate> delegate, Environment env,
                                                      bool isRelayDevice = false);
    ~RokuDevice() override;

    std::optional<std::string> iconURL() const override { return std::nullopt; }
    OVLRendererKind mrType() const override { return OVLRendererKind::Roku; }
    bool isIOSDevice() const override { return false; }
    bool isActive() const override;
    std::optional<bool> isConnected() const override { return true; }
    bool supportsNativeHLS() const override { return true; }
    bool canControlVolume() const override { return false; }
    bool canMute() const override { return false; }
    bool doesNativePlayerSupportAds(BoolCompletion completion) override;
    bool isNativePlayerInstalled(BoolCompletion completion) override;
    bool sendAppInformationUpdate(const platform::ValueDictionary& information) override;

    std::string url() const;
    std::optional<std::string> ipAddress() const;
    std::optional<std::string> appID() const;
    bool isActiveRokuDevice() const;
    bool isReachable() const;

    // The first channel check; `done` runs on the loop after the delegate was told.
    void fetchOrvanoAppID(std::function<void()> done = {});
    // One channel check; `done` gets whether the channel is installed.
    void checkWhetherDeviceIsActive(std::function<void(bool)> done = {});
    // Whether a "query/apps" answer lists the channel; sets appID when it does.
    bool appIDFoundInData(const std::string& body);
    void addChannel(const std::string& channelID);
    void playMedia(const std::string& url, const std::string& contentType);
    void sendMessage(const std::string& text);
    void pauseMedia();
    void resumeMedia();
    void seekMedia(uint64_t seconds);
    void stopMedia();
    void getPosition();
    bool isCommunicationChannelActive() const;
    // Bytes of the channel's control connection as they arrive: whole lines (and a line that
    // is already whole JSON without its end) become progress reports.
    void takeControlData(const std::string& data);
    // Ends the heartbeat, the install follow-ups and the control connection: the finder no
    // longer holds the device.
    void invalidate();
    bool isInvalidated() const { return invalidated_; }

    // The stream format and URL a launch names for a media URL and content type.
    static std::pair<std::string, std::string> launchFormat(const std::string& url, const std::string& contentType,
                                                            const std::function<std::string(const std::string&)>& hls);
    // A query value with every byte escaped except ASCII letters, digits and "-_.~".
    static std::string encodeQueryValue(const std::string& value);

private:
    explicit RokuDevice(Environment env);
    // A relay player's address that is ours, loopback or unspecified: nothing goes there.
    bool refusesAddress() const;
    platform::RunLoop& loop() const;
    void onLoop(std::function<void(RokuDevice&)> work);
    void ecpRequest(const std::string& method, const std::string& url, std::chrono::milliseconds timeout,
                    std::function<void(std::optional<platform::HttpResponse>)> completion);
    void startHeartbeat();
    void heartBeat(uint64_t generation);
    void checkDeviceStateAfterInstallCommand(uint64_t generation);
    void launch(const std::string& url, const std::string& contentType);
    void initiateCommunicationChannel();
    void didConnect(uint64_t socketId);
    void didDisconnect(uint64_t socketId, const std::string& error);
    void didRead(uint64_t socketId, const std::string& data);
    void handleProgressLine(const std::string& line);
    void writeNow(const std::string& text);
    void postProgress(platform::ValueDictionary info);

    Environment env_;
    std::weak_ptr<RokuDeviceDelegate> delegate_;
    // Loop-owned state.
    std::string url_;
    std::optional<std::string> appID_;
    bool isActiveRokuDevice_ = false;
    bool isReachable_ = false;
    std::atomic<bool> invalidated_{false};
    int flatlineCounter_ = 0;
    uint64_t heartbeatGeneration_ = 0;
    bool heartbeatRunning_ = false;
    uint64_t installGeneration_ = 0;
    platform::RunLoop::time_point installDeadline_{};
    std::shared_ptr<RokuControlSocket> socket_;
    uint64_t socketId_ = 0;
    bool didConnect_ = false;
    int socketConnectionAttempts_ = 0;
    std::optional<std::string> pendingMessage_;
    bool isMessageSent_ = false;
    std::string readBuffer_;
    platform::TimerHandle reconnectTimer_;
    bool isRelayDevice_ = false;
};

}  // namespace orv
