#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppMessages.h"

namespace orv {

class OVLRendererDevice;

// What every TV family answers to, so that the registry, the playback tasks, the facade and
// the websocket server reach a family through the root's list instead of by name. An
// operation a family does not do is a no-op, and a question it cannot answer is "not mine".
class ReceiverFamily {
public:
    using DevicePtr = std::shared_ptr<OVLRendererDevice>;
    // What the UPnP engine finds besides DLNA renderers.
    enum class UPnPFind { Roku, DIAL };

    // How the playback task hands the family the media it plays on a record.
    struct MediaHandOver {
        // A "mirror:" URI goes as this route of a fresh screen context on our server; empty:
        // it goes as it is.
        std::string screenRoute;
        // Remote media goes at the end of its redirects, unless the playback options say not to.
        bool followsRedirects = false;
    };

    virtual ~ReceiverFamily() = default;

    // For the log.
    virtual std::string familyName() const { return "Receiver"; }

    // Whether the record is one this family plays on.
    virtual bool playsOn(const OVLRendererDevice& device) const {
        (void)device;
        return false;
    }
    virtual MediaHandOver mediaHandOver(const OVLRendererDevice& device) const {
        (void)device;
        return {};
    }

    // A record discovery handed the registry: the family's own record that stands for it,
    // null when the family took it over, else the same record.
    virtual DevicePtr adoptDiscoveredRecord(const DevicePtr& record) { return record; }
    // Whether the family's own record for this receiver streams CMAF; empty: not the family's.
    virtual std::optional<bool> doesSupportCMAF(const OVLRendererDevice& device) {
        (void)device;
        return std::nullopt;
    }
    // A DLNA renderer is starting for the record.
    virtual void dlnaRendererStarting(const DevicePtr& device) { (void)device; }
    // The registry dropped the record with this uuid.
    virtual void discoveredRecordRemoved(const std::string& uuid) { (void)uuid; }
    // A Roku player or DIAL device the UPnP engine found (on the network thread): whether the
    // family took it.
    virtual bool takeUPnPFind(UPnPFind kind, const DevicePtr& record) {
        (void)kind, (void)record;
        return false;
    }
    // Whether the family keeps the DIAL device of this uuid when the UPnP engine loses it.
    virtual bool keepsDialDevice(const std::string& uuid) const {
        (void)uuid;
        return false;
    }
    // A record the registry adds while the cloud relay is on: the family takes the relay's
    // players of its kind.
    virtual void adoptRelayPlayer(const DevicePtr& record) { (void)record; }

    virtual void playMedia(const std::string& url, const std::optional<std::string>& contentType,
                           const DevicePtr& device) {
        (void)url, (void)contentType, (void)device;
    }
    virtual void pauseMediaOnDevice(const DevicePtr& device) { (void)device; }
    virtual void seekMedia(uint64_t seconds, const DevicePtr& device) { (void)seconds, (void)device; }
    virtual void stopMediaOnDevice(const DevicePtr& device) { (void)device; }
    // Whether the family's app reports its stop itself, so a stop leaves the record's state alone.
    virtual bool reportsStopItself() const { return false; }
    // Puts the family's receiver app on the TV.
    virtual void installOnDevice(const DevicePtr& device) { (void)device; }
    // The sender stopped the media on the record through the SDK, after the registry's stop.
    virtual void senderStoppedMedia(const DevicePtr& device) { (void)device; }

    // The id of the family's receiver app in the TV's store, from the features the SDK
    // started with; handed before startFamily.
    virtual void setReceiverAppID(const std::string& appID) { (void)appID; }

    // The SDK start and stop.
    virtual void startFamily() {}
    virtual void stopFamily() {}
    // The registry forgets its renderers and searches again: the family offers its own again.
    virtual void reloadFamilyDevices() {}
    // The local address changed.
    virtual void localAddressChanged() {}

    // A receiver app's message that no current device took, by the uuid it names: empty
    // when no device of the family has it, else whether the device took it.
    virtual std::optional<bool> claimEnvelope(const std::string& peer, const ReceiverEnvelope& envelope) {
        (void)peer, (void)envelope;
        return std::nullopt;
    }
    // The same by the host the message names (apps that name their TV's address).
    virtual std::optional<bool> claimEnvelopeByHost(const std::string& peer, const ReceiverEnvelope& envelope) {
        (void)peer, (void)envelope;
        return std::nullopt;
    }
};

}  // namespace orv
