#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OVLDLNA/DeviceAddressRule.h"
#include "OVLDLNA/UPnP/SSDPSearch.h"
#include "OVLDLNA/UPnP/UPnPActionClient.h"
#include "OVLDLNA/UPnP/UPnPDescriptionClient.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"

namespace orv {

namespace platform {
class AsioRunLoop;
}

// Told of root devices whose descriptions have been read, and of devices that are gone.
// Called on the control point's thread.
class UPnPControlPointListener {
public:
    virtual ~UPnPControlPointListener() = default;
    virtual void onDeviceReady(const std::shared_ptr<UPnPDeviceData>& device) = 0;
    virtual void onDeviceRemoved(const std::shared_ptr<UPnPDeviceData>& device) = 0;
};

// Our UPnP control point: finds root devices by SSDP, reads their device and service
// descriptions and sends SOAP actions to them. Its work runs on one loop (the SDK network
// thread); the device list may be read from any thread.
class UPnPControlPoint : public std::enable_shared_from_this<UPnPControlPoint> {
public:
    static constexpr const char* kRokuSearchTarget = "roku:ecp";
    static constexpr const char* kDialSearchTarget = "urn:dial-multiscreen-org:device:dial:1";
    static constexpr const char* kMediaRendererPrefix = "urn:schemas-upnp-org:device:MediaRenderer";
    static constexpr const char* kRokuPrefix = "urn:roku-com:device:player";
    static constexpr const char* kDialPrefix = "urn:dial-multiscreen-org:device:dial";
    // No home network comes near these; a flood of answers stops at them. Devices known and
    // being read count together; further ones are ignored until some go.
    static constexpr size_t kMaxRootDevices = 256;
    static constexpr size_t kMaxParallelFetches = 8;  // the rest wait in line
    static constexpr size_t kMaxServicesPerDevice = 64;

    struct Config {
        SSDPSearch::Config ssdp;
        std::shared_ptr<platform::HttpClient> http;
    };

    static std::shared_ptr<UPnPControlPoint> create(platform::AsioRunLoop& loop, Config config);
    UPnPControlPoint(platform::RunLoop& loop, std::shared_ptr<SSDPSearch> search,
                     std::shared_ptr<UPnPDescriptionClient> descriptions, std::shared_ptr<UPnPActionClient> actions);
    ~UPnPControlPoint();

    void addListener(std::weak_ptr<UPnPControlPointListener> listener);

    // These post to the control point's loop and return at once.
    void start();
    void stop();
    void search(const std::string& searchTarget, int mx);
    // Reads the description at `url` as if device `uuid` had answered a search.
    void inspectDevice(const std::string& url, const std::string& uuid);
    void removeDevice(const std::shared_ptr<UPnPDeviceData>& device);
    // The root device with that uuid, or the root holding an embedded one with it.
    void removeDeviceWithUUID(const std::string& uuid);
    // Drops every known root device; renderers, Roku players and DIAL devices are reported
    // removed, the others silently. Where each lived is remembered: until it answers there
    // again, another host's answer for it is followed only once its old address no longer
    // describes it.
    void forgetAllRenderers();

    std::vector<std::shared_ptr<UPnPDeviceData>> rootDevices() const;
    // Description fetches under way and waiting their turn; call on the loop.
    size_t fetchesInFlight() const { return fetching_; }
    size_t fetchesWaiting() const { return waiting_.size(); }
    std::shared_ptr<UPnPDeviceData> findRootDevice(const std::string& uuid) const;

    // Sends `action` to the device's service of `serviceType` (may end in ":*"); false,
    // with nothing sent, when the device has no such service. The completion runs on the
    // control point's loop.
    bool invokeAction(const std::shared_ptr<UPnPDeviceData>& device, const std::string& serviceType,
                      const std::string& action, const UPnPArguments& arguments, UPnPActionClient::Completion completion);

    // The device uuid of a search answer, or null when the answer is to be dropped.
    static std::optional<std::string> uuidFromSearchResponse(const std::string& st, const std::string& usn);

    // Call on the control point's loop (the search job does).
    void handleSearchResponse(const SSDPMessage& message, const std::string& sender);
    void handleNotify(const SSDPMessage& message, const std::string& sender);

private:
    void handleSsdpDevice(const std::string& uuid, const std::optional<std::string>& location, const std::string& sender);
    void handleGoodbye(const std::string& uuid, const std::string& sender);
    // True when the device `uuid`, described at `location`, is known or remembered: from its own
    // host there is nothing to read for a known one, from another host it is looked for where
    // it was found (checkGone) and the location is not read.
    bool heldElsewhere(const std::string& uuid, const std::string& location);
    void checkGone(const std::string& uuid, const std::string& foundAt, const std::string& location);
    void fetchDescription(const std::string& url, const std::string& uuid);
    // Every description fetch goes through here: at most kMaxParallelFetches at a time.
    void fetchInTurn(const std::string& url, UPnPDescriptionClient::Completion completion);
    void fetchNext();
    bool atDeviceCap();
    void handleDescription(const std::string& url, const platform::HttpResponse& response);
    void handleServiceDescription(const std::shared_ptr<UPnPDeviceData>& root, const std::shared_ptr<UPnPService>& service,
                                  const platform::HttpResponse& response);
    void dropPending(const std::string& url);
    void reportReady(const std::shared_ptr<UPnPDeviceData>& root);
    void reportRemoved(const std::vector<std::shared_ptr<UPnPDeviceData>>& devices);
    std::vector<std::shared_ptr<UPnPControlPointListener>> listeners() const;

    platform::RunLoop& loop_;
    std::shared_ptr<SSDPSearch> search_;
    std::shared_ptr<UPnPDescriptionClient> descriptions_;
    std::shared_ptr<UPnPActionClient> actions_;

    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<UPnPControlPointListener>> listeners_;
    std::vector<std::shared_ptr<UPnPDeviceData>> rootDevices_;
    // Descriptions being read, by description URL; loop only.
    std::map<std::string, std::shared_ptr<UPnPDeviceData>> pending_;
    std::deque<std::pair<std::string, UPnPDescriptionClient::Completion>> waiting_;  // loop only
    size_t fetching_ = 0;                                                            // loop only
    bool capLogged_ = false;                                                         // loop only
    // Also remembers, by uuid, the description URL of each device a list refresh dropped.
    DeviceAddressRule foundAt_{this, "UPnP control point"};
    std::set<std::string> moveChecks_;  // uuids whose old address is being looked at; loop only
    bool running_ = false;  // loop only
};

}  // namespace orv
