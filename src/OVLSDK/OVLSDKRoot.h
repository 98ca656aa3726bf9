#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"
#include "OVLDLNA/Families/OVLFamilyFinders.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"
#include "OVLDLNA/Families/Roku/RokuFinderImpl.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinderImpl.h"

namespace orv {

class ChromecastController;
class FeatureProtocol;
class HLSm3u8Proxy;
class OVLCore;
class OVLNotifications;
class OVLNetworking;
class OVLDeviceManager;
class OVLHLSHandler;
class OVLHTTPServerInterface;
class OVLMediaControllerWrapper;
class OVLMoviePlayerObserver;
class OVLProxyService;
class OVLReceiverHeaderRules;
class OVLRendererCapabilitiesManager;
class OVLServiceManager;
class OVLUPnPServiceWrapper;
class OrvanelleDelegate;
class OrvanellePrivate;
class Orvanelle_DevicesAndMedia;

namespace platform {
class HttpClient;
class NetworkFacts;
class NotificationCenter;
class RunLoop;
class SecretStore;
class SerialQueue;
class UserDefaults;
}  // namespace platform

// The SDK's part of the application's assembly. Built once, before the SDK starts, on the
// edges it is handed: it makes, in order, the network thread, the SDK's state, the relay,
// UPnP discovery, the registry, the one HTTP server, then what reports to the registry (the
// Cast controller, the families' finders, the renderers), and the service manager, which
// starts and stops that server, and last the devices-and-media object. The facade's class
// methods (`Orvanelle`, `Orvanelle_DevicesAndMedia`, `sharedInstance`) answer with what the
// current root built: the last one made, until it goes.
class OVLSDKRoot {
public:
    // One maker per family; a family switched off in the features record, or without a
    // maker, has no finder.
    struct Families {
        std::function<std::shared_ptr<SAMSUNGWSFinder>()> samsung;
        std::function<std::shared_ptr<LGTVWSFinder>()> lg;
        std::function<std::shared_ptr<FireTVFinder>()> fireTV;
        std::function<std::shared_ptr<RokuFinder>()> roku;
        std::function<std::shared_ptr<ZUZFinder>()> zuz;
        // Changes to the SDK's own family's settings before it is made (a test's peer ports).
        std::function<void(SAMSUNGWSFinderImpl::Config&)> adjustSamsung;
        std::function<void(LGTVWSFinderImpl::Config&)> adjustLG;
        std::function<void(FireTVFinderImpl::Services&)> adjustFireTV;
        std::function<void(RokuFinderImpl::Services&)> adjustRoku;
    };
    // 0-0: a port the system picks.
    struct PortRange {
        uint16_t first = 0, last = 0;
    };
    // What the process (or a test) hands the SDK; a null member is the process's own.
    struct Edges {
        // Required: the process's main loop.
        platform::RunLoop* mainLoop = nullptr;
        // The interfaces the local address is read from.
        platform::NetworkFacts* networkFacts = nullptr;
        // The local address instead of the interfaces' one (tests); empty: the interfaces'.
        std::string localAddress{};
        // Where the HTTP server and the relay listen; empty: every address.
        std::string listenAddress{};
        // Unset: the service's own range.
        std::optional<PortRange> httpPorts, receiverAppPorts;
        // Required: the process makes its one client.
        std::shared_ptr<platform::HttpClient> http;
        // Required: the process's settings (a test's own file).
        platform::UserDefaults* settings = nullptr;
        platform::SecretStore* secrets = nullptr;
        // Required: where the SDK's services post and observe.
        platform::NotificationCenter* notifications = nullptr;
        // Where the networking polls run; null: the network thread.
        platform::RunLoop* networkTimerLoop = nullptr;
    };
    // Services a test brings in place of the SDK's own; a null member is built here.
    struct Replacements {
        // The one HTTP server the service manager starts and stops.
        std::shared_ptr<OVLHTTPServerInterface> httpServer;
        // The live segment store that server and the service manager share.
        std::shared_ptr<OVLHLSHandler> hlsHandler;
        std::shared_ptr<OVLProxyService> relay;
        std::shared_ptr<OVLUPnPServiceWrapper> upnp;
        std::shared_ptr<OVLMediaControllerWrapper> registry;
        std::shared_ptr<ChromecastController> chromecastController;
    };
    struct Options {
        Edges edges;
        // The switches the SDK starts with.
        std::shared_ptr<FeatureProtocol> features;
        Families families;
        // What the receiver apps are told, as the application publishes it; null: the defaults.
        std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo;
        Replacements replacements;
    };

    // What the facade's class methods forward to: the current root's, or nulls without one.
    struct Facade {
        std::shared_ptr<OrvanellePrivate> sdk;
        std::shared_ptr<OVLServiceManager> serviceManager;
        std::shared_ptr<OVLMoviePlayerObserver> moviePlayerObserver;
        std::shared_ptr<Orvanelle_DevicesAndMedia> devicesAndMedia;
    };
    static Facade current();

    explicit OVLSDKRoot(Options options);
    ~OVLSDKRoot();
    OVLSDKRoot(const OVLSDKRoot&) = delete;
    OVLSDKRoot& operator=(const OVLSDKRoot&) = delete;

    // Starts the SDK with `delegate` (once; a second start is logged and ignored).
    void start(std::shared_ptr<OrvanelleDelegate> delegate, std::shared_ptr<FeatureProtocol> features);

    OrvanellePrivate& sdk() const { return *sdk_; }
    OVLNetworking& networking() const { return *networking_; }
    // What counts the SDK's network activity (the busy indication's notifications).
    OVLCore& networkActivity() const { return *networkActivity_; }
    // The gateway for the SDK's internal broadcasts, over the main loop and the centre.
    OVLNotifications& notifications() const;
    const std::shared_ptr<OVLMediaControllerWrapper>& registry() const { return registry_; }
    const std::shared_ptr<FeatureProtocol>& features() const { return features_; }
    const OVLFamilyFinders& finders() const { return finders_; }
    const std::shared_ptr<ChromecastController>& chromecastController() const { return cast_; }
    const std::shared_ptr<OVLServiceManager>& serviceManager() const { return manager_; }
    const std::shared_ptr<OVLRendererCapabilitiesManager>& capabilities() const { return capabilities_; }
    const std::shared_ptr<OVLMoviePlayerObserver>& moviePlayerObserver() const { return moviePlayerObserver_; }
    OVLDeviceManager& deviceManager() const { return *deviceManager_; }
    Orvanelle_DevicesAndMedia& devicesAndMedia() const { return *devicesAndMedia_; }

    // The HTTP server's per-receiver header rules over `registry` and `capabilities`.
    static std::shared_ptr<OVLReceiverHeaderRules> makeReceiverHeaderRules(
        std::function<std::shared_ptr<OVLMediaControllerWrapper>()> registry,
        std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities);

    // What a receiver is told to load for a remote HLS URL: the "/hlswrapper/" URL of it on
    // our server at `serverURL` signed by `proxy`, or the URL itself while the server does
    // not run (empty).
    static std::string receiverHLSURL(const HLSm3u8Proxy& proxy, const std::string& serverURL, const std::string& url);

    struct Built;

private:
    std::shared_ptr<FeatureProtocol> features_;
    // Made when the process hands none.
    std::unique_ptr<platform::SecretStore> ownSecrets_;
    // The relay's queues ("queue_identifier" and the media pump's), outliving the relay.
    std::unique_ptr<platform::SerialQueue> relayQueue_, pullQueue_;
    std::shared_ptr<OVLCore> networkActivity_;
    std::shared_ptr<OVLNetworking> networking_;
    // Before what reports to it: the families and their websocket server hold it by
    // reference, so they go first (the registry's own hold on them goes with it).
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    // After the network thread: what it holds (the families and their websocket server) goes
    // before the thread's context does.
    std::shared_ptr<const Built> built_;
    std::shared_ptr<OVLRendererCapabilitiesManager> capabilities_;
    std::shared_ptr<OrvanellePrivate> sdk_;
    std::shared_ptr<ChromecastController> cast_;
    OVLFamilyFinders finders_;
    std::shared_ptr<OVLProxyService> relay_;
    std::shared_ptr<OVLUPnPServiceWrapper> upnp_;
    std::shared_ptr<OVLServiceManager> manager_;
    std::shared_ptr<OVLMoviePlayerObserver> moviePlayerObserver_;
    std::unique_ptr<OVLDeviceManager> deviceManager_;
    // Last: it follows what the others publish.
    std::shared_ptr<Orvanelle_DevicesAndMedia> devicesAndMedia_;
};

}  // namespace orv
