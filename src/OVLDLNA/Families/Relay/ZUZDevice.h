#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OVLDLNA/Families/OVLFamilyNotifications.h"
#include "OVLDLNA/Families/Relay/OONCMAFStreamer.h"
#include "OVLDLNA/Families/Relay/ZUZDeviceDelegate.h"
#include "OVLModel/OVLRendererDevice.h"

namespace orv::platform {
class NotificationCenter;
}

namespace orv {

// One player peer of a relay session as a receiver record (family code 7): its properties,
// its last playback state and the pump that streams the mirror to it, or to a proxy peer on
// its behalf.
class ZUZDevice final : public OVLRendererDevice, public std::enable_shared_from_this<ZUZDevice> {
public:
    // Relay identities live apart from local ones: a relay peer reporting the uuid of a
    // receiver on the LAN must not replace that receiver's record.
    static constexpr const char* kUUIDPrefix = "zuz:";
    static constexpr const char* kPingURL = "https://relay.invalid/ping";
    static constexpr const char* kPlaybackProgressNotification = OVLWSMediaPlaybackProgressNotification;

    struct Services {
        OONCMAFStreamer::Services pump;
        platform::NotificationCenter* notifications = nullptr;
        // Whether an address is private or link-local on one of our own subnets.
        std::function<bool(const std::string& host)> isOnOwnSubnet;
        // A play that cannot reach its player: the SDK's delegate hears of it.
        std::function<void(int32_t code)> playbackFailed;
    };
    // The renderer's code for a play that did not start.
    static constexpr int32_t kPlaybackFailedCode = 6;

    static std::shared_ptr<ZUZDevice> initWithRemoteID(std::string remoteID, std::string sessionID,
                                                       std::weak_ptr<ZUZDeviceDelegate> delegate, Services services);

    // What other families key their record of a relay player on: its UUID, else its connection
    // on the relay (a player need not report a UUID, and every player has the masked host).
    // None for a record that is no relay player and has no UUID.
    static std::optional<std::string> playerIdentity(const OVLRendererDevice& record);

    void requestPlayerProperties();
    void setProperties(const nlohmann::json& properties);
    void reloadStreamer();
    void sendVideoToProxy(const std::optional<std::string>& proxyID);
    void sendPlaybackCommand(const std::string& command, int sequence = 0);
    void playMedia(const std::string& url, const std::optional<std::string>& contentType);
    void pauseMedia();
    void resumeMedia();
    void seekMedia(uint64_t position);
    void stopMedia();
    void getPosition();
    void parsePlaybackState(const nlohmann::json& state);
    // The peer's connection is gone (reported lost, replaced, or its link dropped): nothing
    // more streams or is sent to it. Answers whether a session was running on it: played by
    // the user and not ended by the player.
    bool peerLost();

    // OVLRendererDevice
    OVLRendererKind mrType() const override { return OVLRendererKind::CloudRelay; }
    std::optional<std::string> alias() const override;
    // The reported host only once the user chose this receiver, and only when it is a
    // private or link-local address on one of our own subnets; "0.0.0.0" otherwise.
    std::optional<std::string> host() const override;
    bool sendAppInformationUpdate(const platform::ValueDictionary& information) override;
    std::optional<bool> doesNativePlayerHandleStreamOrientation() const override { return rotateOnDevice(); }

    std::string remoteID() const { return remoteID_; }
    std::string sessionID() const { return sessionID_; }
    std::optional<std::string> proxyID() const;
    std::optional<std::string> reportedUUID() const;
    std::optional<std::string> reportedHost() const;
    // The reported host when it is a private or link-local address on one of our own subnets
    // (and not one of ours): the address other families may build a record on.
    std::optional<std::string> reportedLocalHost() const;
    std::shared_ptr<OONCMAFStreamer> streamer() const;
    std::weak_ptr<ZUZDeviceDelegate> delegate() const { return delegate_; }
    int playbackState() const;
    bool rotateOnDevice() const;
    bool proxyrequired() const;
    bool cMAF() const;
    bool localnetwork() const;
    // The user played on it and has not stopped since.
    bool isPlaying() const;
    bool isLost() const;

    // Private (RFC 1918, unique-local) or link-local, inside one of `subnets`, and not the
    // address of one of them (this machine).
    struct Subnet {
        std::string address;
        std::string netmask;
    };
    static bool isPrivateOnSubnets(const std::string& host, const std::vector<Subnet>& subnets);

private:
    ZUZDevice(std::string remoteID, std::string sessionID, std::weak_ptr<ZUZDeviceDelegate> delegate,
              Services services);
    bool send(const std::string& contentType, const std::string& content);
    std::shared_ptr<OONCMAFStreamer> makeStreamer(bool cmaf, const std::string& peer) const;
    // Replaces the pump by an idle one; answers the new one.
    std::shared_ptr<OONCMAFStreamer> renewStreamer();

    const std::string remoteID_;
    const std::string sessionID_;
    const std::weak_ptr<ZUZDeviceDelegate> delegate_;
    const Services services_;

    mutable std::mutex stateMutex_;
    std::optional<std::string> proxyID_;
    std::optional<std::string> reportedUUID_;
    std::optional<std::string> reportedHost_;
    std::shared_ptr<OONCMAFStreamer> streamer_;
    int playbackState_ = 0;
    bool rotateOnDevice_ = true;
    bool proxyrequired_ = true;
    bool cMAF_ = false;
    bool localnetwork_ = false;
    bool playing_ = false;
    bool lost_ = false;
};

}  // namespace orv
