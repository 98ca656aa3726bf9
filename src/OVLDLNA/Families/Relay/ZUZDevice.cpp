/*
 * Models one relay player peer as a receiver record and drives it over the relay through the
 * delegate, which is the relay client. The factory builds the device, gives it a TS pump aimed at
 * the player, and asks the player for its properties. The answer, passed to setProperties, fills
 * the record and rebuilds the pump as CMAF or TS. Play, stop, proxy joins and peer loss then
 * decide where the current pump sends and whether it reads from the mirror engine. All mutable
 * state sits behind stateMutex_, and every pump and delegate call is made outside that lock.
 */
#include "OVLDLNA/Families/Relay/ZUZDevice.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/Families/Relay/OONTSStreamer.h"
#include "OVLDLNA/Families/Relay/ZUZSessionStore.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/PeerInput.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

// Answers none when the key is missing or not a string; a string value is passed through validUTF8
// before it is used.
std::optional<std::string> stringOf(const nlohmann::json& properties, const char* key) {
    auto it = properties.find(key);
    if (it == properties.end() || !it->is_string()) return std::nullopt;
    return platform::validUTF8(it->get<std::string>());
}

// The cast to unsigned char keeps toupper defined for bytes above 127; "yes" becomes "YES", so the
// YES tests below ignore case.
std::string upper(std::string text) {
    for (auto& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "1" and 1 are YES; anything else that reads as a number is NO.
std::optional<bool> rotateValue(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<int64_t>() == 1;
    // A double is truncated before the test: 1.9 becomes 1, so YES, and 0.5 becomes 0, so NO.
    if (value.is_number()) return int64_t(value.get<double>()) == 1;
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        // strtoll reads only the leading digits: "1abc" gives 1, so YES; "abc" and "" give 0, so
        // NO.
        return std::strtoll(text.c_str(), nullptr, 10) == 1;
    }
    return std::nullopt;
}

}  // namespace

// The constructor is private, so devices exist only as shared_ptr; parsePlaybackState depends on
// that for shared_from_this.
std::shared_ptr<ZUZDevice> ZUZDevice::initWithRemoteID(std::string remoteID, std::string sessionID,
                                                       std::weak_ptr<ZUZDeviceDelegate> delegate, Services services) {
    OVLLogMessage(nullptr, fmt::format("initWithRemoteID {} andSessionID {}", platform::validUTF8(remoteID),
                                       ZUZSessionStore::logName(sessionID)));
    std::shared_ptr<ZUZDevice> device(
        new ZUZDevice(std::move(remoteID), std::move(sessionID), std::move(delegate), std::move(services)));
    {
        // Until the player reports "CMAF", the first pump is a TS pump aimed at the player;
        // setProperties rebuilds it once the properties arrive.
        auto pump = device->makeStreamer(false, device->remoteID_);
        std::lock_guard lock(device->stateMutex_);
        device->streamer_ = std::move(pump);
    }
    // The INFORESPONSE answer reaches setProperties through the relay client; until then the
    // record has no uuid or friendly name.
    device->requestPlayerProperties();
    return device;
}

ZUZDevice::ZUZDevice(std::string remoteID, std::string sessionID, std::weak_ptr<ZUZDeviceDelegate> delegate,
                     Services services)
    : remoteID_(std::move(remoteID)),
      sessionID_(std::move(sessionID)),
      delegate_(std::move(delegate)),
      services_(std::move(services)) {
    // "OONTS" stands until the relay client sets the alias from alias() after the properties
    // arrive.
    setAlias(std::string("OONTS"));
    // Sets the masked host through the base class; the host() override decides when the reported
    // host replaces it.
    OVLRendererDevice::setHost(std::string("0.0.0.0"));
    setMrType(OVLRendererKind::CloudRelay);
}

bool ZUZDevice::send(const std::string& contentType, const std::string& content) {
    // A lost connection's id may name nobody, or somebody else, on the relay now.
    if (isLost()) return false;
    auto delegate = delegate_.lock();
    if (!delegate) return false;
    // Answers the delegate's result, which is false when the relay cannot take the message now;
    // every message carries sequence number 0.
    return delegate->sendMesageDict(
        {{"action", "send"}, {"peer", remoteID_}, {"content", content}, {"contenttype", contentType}, {"sequencenumber", 0}});
}

void ZUZDevice::requestPlayerProperties() {
    OVLLogMessage(this, fmt::format("requesting player properties to {}", remoteID_));
    send("INFOREQUEST", nlohmann::json{{"pingurl", kPingURL}}.dump());
}

// Only keys that are present with the right type change anything; missing keys keep their earlier
// values, and a non-object is ignored as a whole.
void ZUZDevice::setProperties(const nlohmann::json& properties) {
    if (!properties.is_object()) return;
    if (auto v = stringOf(properties, "friendlyName")) setFriendlyName(v);
    if (auto v = stringOf(properties, "manufacturer")) setManufacturer(v);
    if (auto v = stringOf(properties, "modelName")) setModelName(v);
    if (auto v = stringOf(properties, "modelNumber")) setModelNumber(v);
    if (auto v = stringOf(properties, "uuid")) {
        // The record's uuid gets the relay prefix, while reportedUUID_ keeps the player's own
        // value unprefixed.
        setUuid(std::string(kUUIDPrefix) + *v);
        std::lock_guard lock(stateMutex_);
        reportedUUID_ = v;
    }
    {
        std::lock_guard lock(stateMutex_);
        if (auto it = properties.find("rotateOnDevice"); it != properties.end())
            if (auto v = rotateValue(*it)) rotateOnDevice_ = *v;
        // Case is ignored here, so "yes" and "Yes" both give true; any other text gives false.
        if (auto v = stringOf(properties, "proxyrequired")) proxyrequired_ = upper(*v) == "YES";
        if (auto v = stringOf(properties, "CMAF")) cMAF_ = upper(*v) == "YES";
        if (auto v = stringOf(properties, "host")) reportedHost_ = v;
        // Unlike the two flags above, this is an exact match: only lowercase "yes" marks the
        // player as on the local network.
        if (auto v = stringOf(properties, "localnetwork")) localnetwork_ = *v == "yes";
    }
    if (auto v = stringOf(properties, "modelDescription")) setModelDescription(v);
    // Rebuilding here lets a changed CMAF flag take effect; the new pump is aimed at the player
    // again.
    reloadStreamer();
}

// The CMAF flag picks the pump class; both pumps are built with the same delegate and pump
// services and are returned as the CMAF streamer type.
std::shared_ptr<OONCMAFStreamer> ZUZDevice::makeStreamer(bool cmaf, const std::string& peer) const {
    if (cmaf) return OONCMAFStreamer::initWithDelegate(delegate_, peer, services_.pump);
    return OONTSStreamer::initWithDelegate(delegate_, peer, services_.pump);
}

// The fresh pump is built outside the lock and swapped in under it; sendAfter is then called on
// the fresh pump with the old one before the old one is marked stopped, so both steps happen after
// the swap.
std::shared_ptr<OONCMAFStreamer> ZUZDevice::renewStreamer() {
    auto fresh = makeStreamer(cMAF(), remoteID_);
    std::shared_ptr<OONCMAFStreamer> old;
    {
        std::lock_guard lock(stateMutex_);
        old = std::exchange(streamer_, fresh);
    }
    if (old) {
        fresh->sendAfter(old);
        old->setIsStopped(true);
    }
    return fresh;
}

void ZUZDevice::reloadStreamer() { renewStreamer(); }

// Without a proxy, the pump is only renewed and aimed at the player again.
void ZUZDevice::sendVideoToProxy(const std::optional<std::string>& proxyID) {
    if (!proxyID) {
        reloadStreamer();
        return;
    }
    // One proxy at a time: a new one starts from a fresh pump.
    auto pump = renewStreamer();
    bool playing;
    {
        std::lock_guard lock(stateMutex_);
        proxyID_ = proxyID;
        playing = playing_;
    }
    // renewStreamer aimed the fresh pump at the player, so it is pointed at the proxy's connection
    // here.
    pump->setPeer(*proxyID);
    // The proxy gets the screen only while the user plays on this receiver.
    if (playing) pump->readDataFromMirrorEngine();
}

// The sequence argument is not used: send always sends sequence number 0, and its result is
// dropped.
void ZUZDevice::sendPlaybackCommand(const std::string& command, int) { send("PLAYBACKCONTROL", command); }

// The url and content type are not used: the relay player is only told PLAY, and the mirror data
// comes from the pump.
void ZUZDevice::playMedia(const std::string&, const std::optional<std::string>&) {
    if (!send("PLAYBACKCONTROL", "PLAY")) {
        // Nothing will ever answer it: the session fails now, and no pump pulls for it.
        OVLLogMessage(this, fmt::format("The play cannot reach the relay player {}", platform::validUTF8(remoteID_)));
        if (services_.playbackFailed) services_.playbackFailed(kPlaybackFailedCode);
        return;
    }
    std::shared_ptr<OONCMAFStreamer> pump;
    {
        std::lock_guard lock(stateMutex_);
        playing_ = true;
        // A player that needs a proxy gets media only through one that has joined.
        if (!proxyrequired_ || proxyID_) pump = streamer_;
    }
    if (pump) pump->readDataFromMirrorEngine();
}

void ZUZDevice::pauseMedia() { sendPlaybackCommand("PAUSE"); }
void ZUZDevice::resumeMedia() { sendPlaybackCommand("RESUME"); }
void ZUZDevice::seekMedia(uint64_t position) { sendPlaybackCommand(fmt::format("SEEK_{}", position)); }
void ZUZDevice::getPosition() { sendPlaybackCommand("POSITION"); }

// playing_ is cleared even for a lost peer, so a later peerLost or sendVideoToProxy does not count
// this device as playing.
void ZUZDevice::stopMedia() {
    {
        std::lock_guard lock(stateMutex_);
        playing_ = false;
        // Its pump was let go with the connection; nothing is left to stop.
        if (lost_) return;
    }
    sendPlaybackCommand("STOP");
    // The idle fresh pump, aimed at the player, replaces the one that was streaming, so nothing
    // reads the mirror until the next play.
    auto pump = renewStreamer();
    // A proxy keeps its place; it gets the screen again at the next play.
    if (auto proxy = proxyID(); proxy && proxyrequired()) pump->setPeer(*proxy);
}

// For example, with playing_ true and status "playing" (2) it answers true; after "finished" (5)
// it answers false, even though playing_ is cleared in both cases.
bool ZUZDevice::peerLost() {
    std::shared_ptr<OONCMAFStreamer> pump;
    bool wasPlaying;
    {
        std::lock_guard lock(stateMutex_);
        // A player that said it finished, stopped or failed has ended the session itself.
        wasPlaying = std::exchange(playing_, false) && playbackState_ != 5 && playbackState_ != 6 && playbackState_ != 7;
        lost_ = true;
        pump = streamer_;
    }
    // streamer_ keeps the abandoned pump; only a renewal replaces it.
    if (pump) pump->abandon();
    return wasPlaying;
}

// Answers true even when the relay did not take the message.
bool ZUZDevice::sendAppInformationUpdate(const platform::ValueDictionary& information) {
    send("SENDERINFO", platform::Value(information).toJson().dump());
    return true;
}

void ZUZDevice::parsePlaybackState(const nlohmann::json& state) {
    if (!state.is_object()) return;
    if (auto status = stringOf(state, "status")) {
        // Codes 5, 6 and 7 are the ended states that peerLost checks; an unknown status word
        // leaves the state as it was.
        static const std::pair<const char*, int> kStates[] = {{"playing", 2}, {"buffering", 3}, {"paused", 4},
                                                              {"finished", 5}, {"stopped", 6}, {"error", 7}};
        for (const auto& [word, code] : kStates)
            if (*status == word) {
                std::lock_guard lock(stateMutex_);
                playbackState_ = code;
            }
    }
    if (!services_.notifications) return;
    // The nesting check runs before conversion, and a state that fails it is not posted; a state
    // with an unknown status is still posted.
    if (!platform::jsonNestingWithin(state.dump())) return;
    auto info = platform::Value::fromJson(state);
    // shared_from_this works because every device is made by initWithRemoteID; a non-dictionary
    // value is posted as an empty dictionary.
    services_.notifications->post(kPlaybackProgressNotification, shared_from_this(),
                                  info.dictionary() ? *info.dictionary() : platform::ValueDictionary{});
}

// The manufacturer must match exactly in upper case: "Samsung" gets the default "OONTS".
std::optional<std::string> ZUZDevice::alias() const {
    const auto maker = manufacturer();
    if (maker == "SAMSUNG") return std::string("ZUZSamsung");
    if (maker == "ROKU") return std::string("ZUZRoku");
    if (maker == "LG") return std::string(cMAF() ? "OONCMAFLG" : "OONTSLG");
    return std::string("OONTS");
}

std::optional<std::string> ZUZDevice::host() const {
    if (!isCurrentDevice()) return OVLRendererDevice::host();
    if (auto local = reportedLocalHost()) return local;
    return OVLRendererDevice::host();
}

std::optional<std::string> ZUZDevice::reportedLocalHost() const {
    const auto reported = reportedHost();
    // Without a subnet checker no reported host is ever used.
    if (!reported || !services_.isOnOwnSubnet || !services_.isOnOwnSubnet(*reported)) return std::nullopt;
    return reported;
}

bool ZUZDevice::isPrivateOnSubnets(const std::string& host, const std::vector<Subnet>& subnets) {
    std::vector<std::string> own;
    for (const auto& subnet : subnets) own.push_back(subnet.address);
    // Addresses of this machine, and those the helper rejects as unusable, are turned away before
    // any range test.
    if (platform::isOwnOrUnusableAddress(host, own)) return false;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    if (address.is_v4()) {
        const uint32_t a = address.to_v4().to_uint();
        // Matches the top bits against 10/8, 172.16/12, 192.168/16 and 169.254/16; for example,
        // 172.20.x.x shifted right by 20 is 172·16+1.
        const bool privateOrLinkLocal = (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) ||
                                        (a >> 16) == ((192u << 8) | 168) || (a >> 16) == ((169u << 8) | 254);
        if (!privateOrLinkLocal) return false;
        for (const auto& subnet : subnets) {
            const auto own = boost::asio::ip::make_address(subnet.address, ec);
            if (ec || !own.is_v4()) continue;
            const auto mask = boost::asio::ip::make_address(subnet.netmask, ec);
            if (ec || !mask.is_v4()) continue;
            const uint32_t m = mask.to_v4().to_uint();
            if (m != 0 && (own.to_v4().to_uint() & m) == (a & m)) return true;
        }
        return false;
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    // fc00::/7: the first byte is 0xFC or 0xFD once its lowest bit is cleared.
    const bool uniqueLocal = (bytes[0] & 0xFE) == 0xFC;
    if (!v6.is_link_local() && !uniqueLocal) return false;
    for (const auto& subnet : subnets) {
        const auto own = boost::asio::ip::make_address(subnet.address, ec);
        if (ec || !own.is_v6()) continue;
        const auto mask = boost::asio::ip::make_address(subnet.netmask, ec);
        if (ec || !mask.is_v6()) continue;
        const auto o = own.to_v6().to_bytes(), m = mask.to_v6().to_bytes();
        bool same = true;
        // Compares all 16 bytes under the mask and stops at the first byte that differs.
        for (size_t i = 0; i < 16 && same; ++i) same = (o[i] & m[i]) == (bytes[i] & m[i]);
        if (same) return true;
    }
    return false;
}

// Each accessor below copies its field under stateMutex_, so the answer is a snapshot that a later
// relay message may change.
std::optional<std::string> ZUZDevice::proxyID() const {
    std::lock_guard lock(stateMutex_);
    return proxyID_;
}
std::optional<std::string> ZUZDevice::playerIdentity(const OVLRendererDevice& record) {
    if (auto uuid = record.uuid(); uuid && !uuid->empty()) return uuid;
    // A player without a uuid is keyed on its connection: remote id "abc" gives "zuz:abc", which
    // carries the same prefix as a reported uuid.
    if (auto* player = dynamic_cast<const ZUZDevice*>(&record)) return std::string(kUUIDPrefix) + player->remoteID();
    return std::nullopt;
}

std::optional<std::string> ZUZDevice::reportedUUID() const {
    std::lock_guard lock(stateMutex_);
    return reportedUUID_;
}
std::optional<std::string> ZUZDevice::reportedHost() const {
    std::lock_guard lock(stateMutex_);
    return reportedHost_;
}
// Answers the pump at the time of the call; a play, stop or property update may replace it
// afterwards.
std::shared_ptr<OONCMAFStreamer> ZUZDevice::streamer() const {
    std::lock_guard lock(stateMutex_);
    return streamer_;
}
int ZUZDevice::playbackState() const {
    std::lock_guard lock(stateMutex_);
    return playbackState_;
}
bool ZUZDevice::rotateOnDevice() const {
    std::lock_guard lock(stateMutex_);
    return rotateOnDevice_;
}
bool ZUZDevice::proxyrequired() const {
    std::lock_guard lock(stateMutex_);
    return proxyrequired_;
}
bool ZUZDevice::cMAF() const {
    std::lock_guard lock(stateMutex_);
    return cMAF_;
}
bool ZUZDevice::localnetwork() const {
    std::lock_guard lock(stateMutex_);
    return localnetwork_;
}
bool ZUZDevice::isPlaying() const {
    std::lock_guard lock(stateMutex_);
    return playing_;
}
bool ZUZDevice::isLost() const {
    std::lock_guard lock(stateMutex_);
    return lost_;
}

}  // namespace orv
