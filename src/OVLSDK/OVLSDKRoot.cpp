#include "OVLSDK/OVLSDKRoot.h"

#include <errno.h>

#include <stdexcept>
#include <string_view>

#include "OVLSDK/FeatureProtocol.h"
#include "OVLSDK/Features.h"
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "OVLCommon/OVLCore.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OVLRegistryHeaderRules.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/OVLDeviceManager.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "OVLCommon/OVLVersionInfo.h"
#include "OVLDLNA/Server/OVLHTTPServer.h"
#include "OVLDLNA/Registry/OVLMediaController.h"
#include "platform/SerialQueue.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Proxy/OVLProxyService.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapperImpl.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSHandler.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLMediaFiltering.h"
#include "OVLModel/OVLPlayerCapabilitiesCache.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "OVLDLNA/Server/WSServer.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinderImpl.h"
#include "OVLDLNA/Families/LG/LGTVWSFinderImpl.h"
#include "OVLDLNA/Families/Dial/DialFinder.h"
#include "OVLDLNA/Families/Roku/RokuFinderImpl.h"
#include "OVLDLNA/HLS/HLSm3u8Proxy.h"
#include "OVLDLNA/Families/FireTV/FireTVFinderImpl.h"
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "OVLCommon/OVLLogger.h"
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orv {

namespace {
// The facade's one global: the root its class methods forward to. Guards only the pointer.
std::mutex gCurrentMutex;
OVLSDKRoot* gCurrent = nullptr;
}  // namespace

OVLSDKRoot::Facade OVLSDKRoot::current() {
    std::lock_guard lock(gCurrentMutex);
    if (!gCurrent) return {};
    return {gCurrent->sdk_, gCurrent->manager_, gCurrent->moviePlayerObserver_, gCurrent->devicesAndMedia_};
}

// The edges the root was handed, resolved, and what it has built that is bound late: the
// SDK's state (its delegate, the features it started with), the registry, the families and
// the devices-and-media object. The hooks hold it weakly, so that nothing keeps a
// service alive through another's hook.
struct OVLSDKRoot::Built {
    platform::RunLoop* mainLoop = nullptr;
    platform::NetworkFacts* facts = nullptr;
    platform::UserDefaults* settings = nullptr;
    platform::SecretStore* secrets = nullptr;
    platform::NotificationCenter* notifications = nullptr;
    platform::NotificationCenter& center() const { return *notifications; }
    std::shared_ptr<OVLNotifications> gateway;
    std::shared_ptr<platform::HttpClient> http;
    std::string listenAddress;
    std::optional<PortRange> httpPorts, receiverAppPorts;
    OVLNetworking* networking = nullptr;
    // Built before every service that asks them.
    std::shared_ptr<OVLRendererCapabilitiesManager> capabilities;
    std::shared_ptr<OVLPlayerCapabilitiesCache> playerCapabilities;
    std::shared_ptr<OVLMediaFiltering> mediaFiltering;

    std::weak_ptr<OrvanellePrivate> sdk;
    std::shared_ptr<FeatureProtocol> features;
    std::weak_ptr<OVLMediaControllerWrapper> registry;
    // Made last; the renderers made before it report their state to it.
    std::weak_ptr<Orvanelle_DevicesAndMedia> devicesAndMedia;
    // The families once made, for the UPnP discovery made before them.
    OVLFamilyFinders finders;
    // What the receiver apps are told about the sender and its picture.
    std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo;

    // The features record once the SDK has started with it; null before.
    std::shared_ptr<FeatureProtocol> startedFeatures() const {
        auto s = sdk.lock();
        return s ? s->features() : nullptr;
    }
    std::function<bool()> featureSwitch(bool (FeatureProtocol::*which)() const) const {
        return [self = weak(), which] {
            auto built = self.lock();
            auto f = built ? built->startedFeatures() : nullptr;
            return f && (f.get()->*which)();
        };
    }
    std::shared_ptr<OrvanelleDelegate> delegate() const {
        auto s = sdk.lock();
        return s ? s->delegate() : nullptr;
    }
    // The live segment store the server's live routes read.
    std::shared_ptr<OVLHLSHandler> hlsHandler = std::make_shared<OVLHLSHandler>();
    // The proxied and screen playbacks the playback tasks register and the server streams.
    std::shared_ptr<OVLHLSClient> hlsClient;
    // Signs the "/hlswrapper/" URLs the receivers are handed and the server honours.
    std::shared_ptr<HLSm3u8Proxy> hlsProxy;
    // The one HTTP server, made once the registry is; its URL is empty while it is stopped.
    std::shared_ptr<OVLHTTPServerInterface> server;
    std::weak_ptr<const Built> weak() const { return self_; }
    std::weak_ptr<const Built> self_;
    // The one websocket server of the receiver-app families, made and started when a device
    // first asks for it; never again once the root has stopped it.
    mutable std::mutex wsServerMutex;
    mutable std::shared_ptr<WSServer> wsServer;
    mutable bool wsServerEnded = false;
};

namespace {

using Built = std::shared_ptr<const OVLSDKRoot::Built>;
using WeakRegistry = std::weak_ptr<OVLMediaControllerWrapper>;

std::weak_ptr<const OVLSDKRoot::Built> weakOf(const Built& built) { return built; }

void applyPorts(const std::optional<OVLSDKRoot::PortRange>& range, uint16_t& first, uint16_t& last) {
    if (!range || range->last < range->first) return;
    first = range->first;
    last = range->last;
}

// The HTTP server's URL (empty while it is stopped) and live token. The server is made before
// everyone who asks, and held weakly: its strand must go before the network thread's context,
// which a copy of a family's settings kept past the root would outlive.
auto serverURLOf(const Built& built) {
    return [weak = std::weak_ptr(built->server)] {
        auto server = weak.lock();
        return server ? server->serverURL() : std::string();
    };
}
auto liveStreamTokenOf(const Built& built) {
    return [weak = std::weak_ptr(built->server)] {
        auto server = weak.lock();
        return server ? server->liveStreamToken() : std::string();
    };
}
auto delegateOf(const Built& built) {
    return [weak = weakOf(built)]() -> std::shared_ptr<OrvanelleDelegate> {
        auto b = weak.lock();
        return b ? b->delegate() : nullptr;
    };
}

// Whether `host` is a private address on one of the subnets of our interfaces.
auto onOwnSubnet(platform::NetworkFacts& facts) {
    return [&facts](const std::string& host) {
        std::vector<ZUZDevice::Subnet> subnets;
        for (const auto& i : facts.interfaces().value_or(std::vector<platform::NetworkInterface>{}))
            subnets.push_back({i.address, i.netmask});
        return ZUZDevice::isPrivateOnSubnets(host, subnets);
    };
}

// This machine's own addresses, to which no request goes on a relay player's behalf.
std::function<std::vector<std::string>()> ownAddressesOf(const Built& built) {
    return [facts = built->facts] { return platform::ownAddresses(*facts); };
}

std::shared_ptr<OVLHTTPServerInterface> makeHTTPServer(const Built& built) {
    auto& networking = *built->networking;
    auto weak = weakOf(built);
    OVLHTTPServerConfig config;
    config.ioContext = &networking.networkRunLoop().ioContext();
    config.timerLoop = &networking.networkRunLoop();
    config.center = &built->center();
    config.wifiIPAddress = [&networking] { return networking.wifiIPAddress(); };
    config.sdkDocumentRoot = [weak] {
        auto b = weak.lock();
        auto sdk = b ? b->sdk.lock() : nullptr;
        return sdk ? sdk->documentRoot() : std::string();
    };
    config.bundlePath = platform::Paths::resourcesDir();
    config.rokuSupport = built->featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    config.chromecastSupport = built->featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    config.delegate = delegateOf(built);
    config.receiverRules = OVLSDKRoot::makeReceiverHeaderRules([registry = built->registry] { return registry.lock(); },
                                                               built->capabilities);
    if (auto store = built->hlsHandler) {
        auto delegate = delegateOf(built);
        store->setSegmentSource({
            [delegate](double& duration) -> std::optional<platform::Bytes> {
                auto d = delegate();
                return d ? d->readDataSegmentOfDuration(duration) : std::nullopt;
            },
            [delegate] {
                if (auto d = delegate()) d->HLSInitialClear();
            },
        });
        config.liveSegmentStore = store;
    }
    config.hlsClient = built->hlsClient;
    config.hlsProxy = built->hlsProxy;
    if (!built->listenAddress.empty()) config.listenAddress = built->listenAddress;
    applyPorts(built->httpPorts, config.firstPort, config.lastPort);
    return OVLHTTPServer::create(std::move(config));
}

std::shared_ptr<OVLProxyService> makeProxyService(const Built& built) {
    auto& networking = *built->networking;
    OVLProxyServiceConfig config;
    config.ioContext = &networking.networkRunLoop().ioContext();
    config.timerLoop = &networking.networkRunLoop();
    config.center = &built->center();
    config.gateway = built->gateway;
    config.wifiIPAddress = [&networking] { return networking.wifiIPAddress(); };
    config.http = built->http;
    config.capabilities = built->capabilities;
    if (!built->listenAddress.empty()) config.listenAddress = built->listenAddress;
    return OVLProxyServiceImpl::create(std::move(config));
}

// The receivers' HLS URL of a remote one, on the server running now.
std::function<std::string(const std::string&)> receiverHLSURLOf(const Built& built) {
    return [proxy = built->hlsProxy, serverURL = serverURLOf(built)](const std::string& url) {
        return OVLSDKRoot::receiverHLSURL(*proxy, serverURL(), url);
    };
}

std::shared_ptr<ChromecastController> makeCastController(const Built& built, WeakRegistry registry) {
    auto& network = built->networking->networkRunLoop();
    ChromecastController::Options options;
    options.connectionFactory = OCDeviceManagerConnection::factory({&network.ioContext(), &network});
    options.scanner.ioContext = [&network] { return &network.ioContext(); };
    options.clientPackageName = OVLVersionInfo::bundleIdentifier();
    options.loop = built->mainLoop;
    options.center = &built->center();
    options.gateway = built->gateway;
    options.deviceEnvironment.http = built->http;
    options.httpServerURL = [serverURL = serverURLOf(built)]() -> std::optional<std::string> {
        auto url = serverURL();
        if (url.empty()) return std::nullopt;
        return url;
    };
    options.liveStreamToken = liveStreamTokenOf(built);
    options.registry = [registry] { return registry.lock(); };
    options.hlsProxyURL = receiverHLSURLOf(built);
    return ChromecastController::create(std::move(options));
}

// Made before the registry, which is made over its media controller: it reaches the
// registry, made after it, through what the root has built; the families are attached.
std::shared_ptr<OVLUPnPServiceWrapper> makeUPnPServiceWrapper(const Built& built) {
    auto& networking = *built->networking;
    auto weak = weakOf(built);
    auto sdk = [weak] {
        auto b = weak.lock();
        return b ? b->sdk.lock() : nullptr;
    };
    OVLUPnPService::Config config;
    config.networkLoop = &networking.networkRunLoop();
    config.controlPoint.http = built->http;
    // Searches leave by the interface the SDK serves on.
    config.controlPoint.ssdp.interfaceAddress = networking.wifiIPAddress().value_or(std::string());
    config.mediaControllerHooks.mainLoop = built->mainLoop;
    config.mediaControllerHooks.registry = [weak] {
        auto b = weak.lock();
        return b ? b->registry.lock() : nullptr;
    };
    config.getExtension = [sdk] {
        auto s = sdk();
        return s && s->getExtension();
    };
    config.preferredDeviceUuid = [sdk] {
        auto s = sdk();
        return s ? s->preferredDeviceUuid().value_or(std::string()) : std::string();
    };
    config.runUPNPInExtension = [sdk] {
        auto s = sdk();
        return !s || s->runUPNPInExtension();
    };
    return OVLUPnPServiceWrapperImpl::create(std::move(config), *built->settings);
}

// The playback task reaches the server, the facade and the registry only through these hooks.
OVLPlaybackTask::Services playbackTaskServices(const Built& built, WeakRegistry registry,
                                               std::shared_ptr<OVLProxyService> relay) {
    OVLPlaybackTask::Services services;
    services.hlsClient = built->hlsClient;
    services.http = built->http;
    services.httpServerURL = serverURLOf(built);
    services.liveStreamToken = liveStreamTokenOf(built);
    services.doesSupportCMAF = [weak = built->weak()](const std::shared_ptr<OVLRendererDevice>& device) {
        auto b = weak.lock();
        return Orvanelle_DevicesAndMedia::Actions(b ? b->devicesAndMedia.lock() : nullptr).doesSupportCMAF(device);
    };
    services.movieLogoMediaItem = [registry] {
        auto r = registry.lock();
        return r ? r->movieLogoMediaItem() : nullptr;
    };
    services.logoMediaItem = [registry] {
        auto r = registry.lock();
        return r ? r->logoMediaItem() : nullptr;
    };
    services.proxyService = std::move(relay);
    return services;
}

// What every renderer the registry makes is handed: it reaches the facade, the delegate, the
// relay and the playback tasks' services only through these.
OVLMediaRenderer::Services rendererServices(const Built& built, const OVLFamilyFinders& finders,
                                            std::shared_ptr<ChromecastController> cast, WeakRegistry registry,
                                            std::shared_ptr<OVLProxyService> relay) {
    OVLMediaRenderer::Services services;
    services.mainLoop = built->mainLoop;
    services.finders = finders;
    services.chromecastController = std::move(cast);
    services.chromecastSupport = built->featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    services.rokuSupport = built->featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    services.copyState = [weak = built->weak()](int32_t state) {
        auto b = weak.lock();
        if (auto media = b ? b->devicesAndMedia.lock() : nullptr) media->copyState(state);
    };
    services.relay = relay;
    auto delegate = delegateOf(built);
    services.playbackFailedWithError = [delegate](int32_t code) {
        auto d = delegate();
        return d && d->playbackFailedWithError(code);
    };
    services.updateTransportStatus = [delegate](int32_t status) {
        auto d = delegate();
        return d && d->updateTransportStatus(status);
    };
    services.alertDelegate = [delegate]() -> std::shared_ptr<OVLSDKAlertDelegate> { return delegate(); };
    // The test host is the receiver-test tool, known by its program name.
    services.isTestHost = [] { return std::string_view(program_invocation_short_name) == "orvanelle-testhost"; };
    services.registry = [registry] { return registry.lock(); };
    services.center = &built->center();
    services.gateway = built->gateway;
    services.capabilities = built->capabilities;
    services.makePlaybackTask = OVLPlaybackTask::maker(playbackTaskServices(built, registry, std::move(relay)));
    return services;
}

// The registry, over the UPnP media controller; the engine and what reports to it are
// attached once made.
std::shared_ptr<OVLMediaControllerWrapper> makeRegistry(const Built& built,
                                                        const std::shared_ptr<OVLUPnPServiceWrapper>& upnpService) {
    OVLMediaControllerWrapper::Services services;
    services.zuzSupport = built->featureSwitch(&FeatureProtocol::ZUZ_SUPPORT);
    services.rokuSupport = built->featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    services.chromecastSupport = built->featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    const auto capabilities = built->capabilities;
    services.isMediaRendererSupported = [capabilities](OVLRendererDevice& device) {
        return capabilities->isMediaRendererSupported(device);
    };
    services.isMediaRendererSupportLimited = [capabilities] { return capabilities->isMediaRendererSupportLimited(); };
    services.hasLimitedSonyTVWorkaround = [capabilities](OVLRendererDevice& device) {
        auto workarounds = capabilities->getWorkaroundsForDevice(device);
        return workarounds && workarounds->isWorkaroundEnabled("LimitedSonyTV");
    };
    services.playerCapabilities = built->playerCapabilities;
    services.mediaFiltering = built->mediaFiltering;
    services.mainLoop = built->mainLoop;
    services.gateway = built->gateway;
    services.settings = built->settings;
    auto mediaController = upnpService ? upnpService->mediaController() : nullptr;
    return OVLMediaControllerWrapper::create(std::move(mediaController), std::move(services));
}

// The renderers' maker, over the UPnP media controller, once the families are made.
decltype(OVLMediaControllerWrapper::Services::makeRenderer) rendererMaker(
    const std::shared_ptr<OVLUPnPServiceWrapper>& upnpService, OVLMediaRenderer::Services renderers) {
    std::weak_ptr<OVLMediaController> upnp = upnpService ? upnpService->mediaController() : nullptr;
    return [upnp, renderers = std::move(renderers)](const std::shared_ptr<OVLRendererDevice>& device,
                                                    std::shared_ptr<UPnPDeviceData> deviceData) {
        return OVLMediaRenderer::initWithRendererDevice(device, upnp.lock(), std::move(deviceData), renderers);
    };
}

// The SDK's capabilities database, reached by the SDK's state through these hooks.
OrvanellePrivate::CapabilitiesHooks capabilitiesHooks(std::shared_ptr<OVLRendererCapabilitiesManager> manager,
                                                      std::shared_ptr<platform::HttpClient> http) {
    OrvanellePrivate::CapabilitiesHooks hooks;
    hooks.setDevicesListFromBuiltInData = [manager] { manager->setDevicesListFromData(OVLEmbeddedCapabilitiesData()); };
    hooks.setDefaultDevicesList = [manager, http = std::move(http)] {
        manager->setHttpClient(http);
        manager->setDefaultDevicesList();
    };
    return hooks;
}

// The families' service endpoints in the settings; empty: that service is off.
constexpr const char* kReceiverAppDirectoryURLKey = "receiverAppDirectoryURL";
constexpr const char* kSamsungSupportListURLKey = "samsungSupportListURL";
constexpr const char* kLGSupportListURLKey = "lgSupportListURL";

// An endpoint setting: https, or plain http to this machine (tests); otherwise off.
std::string endpointSetting(const platform::UserDefaults& settings, const char* key) {
    std::string url = settings.stringForKey(key).value_or("");
    if (url.empty() || url.rfind("https://", 0) == 0 || url.rfind("http://127.0.0.1", 0) == 0) return url;
    OVLLogMessage(nullptr, fmt::format("{} is not an https address; the service stays off", key));
    return {};
}

// The app information the LG app and a Fire TV app are sent: the published sender details
// and the test scenario.
std::function<platform::ValueDictionary()> appInformationOf(const Built& built) {
    return [info = built->receiverAppInfo] {
        const auto now = info->get();
        return platform::ValueDictionary{{"deviceType", now.deviceType},
                                         {"orientation", now.orientation},
                                         {"ABTestScenario", now.abTestScenario}};
    };
}

std::shared_ptr<WSServer> makeReceiverAppServer(const Built& built, RegistryPort& registry) {
    auto& networking = *built->networking;
    auto weak = weakOf(built);
    WSServer::Config server;
    server.ioContext = &networking.networkRunLoop().ioContext();
    server.mainLoop = built->mainLoop;
    server.center = &built->center();
    server.wifiIPAddress = [&networking] { return networking.wifiIPAddress(); };
    server.registry = &registry;
    // Asked for the families at each envelope no current device took.
    server.families = [weak] {
        auto b = weak.lock();
        return b ? b->finders.switchedOn() : std::vector<std::shared_ptr<ReceiverFamily>>();
    };
    server.appInformation = appInformationOf(built);
    applyPorts(built->receiverAppPorts, server.minPort, server.maxPort);
    return WSServer::create(std::move(server));
}

// The websocket server the receiver apps connect back to, shared by the families that use it.
// Made, and so listening, only when a device first asks: nothing else starts it. Held weakly:
// a device kept past the root asks in vain, as the network loop the server needs has gone.
std::function<std::shared_ptr<WSServer>()> receiverAppServer(const Built& built, RegistryPort& registry) {
    return [weak = weakOf(built), &registry]() -> std::shared_ptr<WSServer> {
        auto b = weak.lock();
        if (!b) return nullptr;
        {
            std::lock_guard lock(b->wsServerMutex);
            if (b->wsServer || b->wsServerEnded) return b->wsServer;
        }
        // Made and started with the lock released, since that calls out (the centre, the
        // networking); only the first one made is kept, so there is one per root.
        auto made = makeReceiverAppServer(b, registry);
        std::shared_ptr<WSServer> kept;
        {
            std::lock_guard lock(b->wsServerMutex);
            if (!b->wsServer && !b->wsServerEnded) b->wsServer = made;
            kept = b->wsServer;
        }
        if (kept != made) made->stop();
        return kept;
    };
}

// The Samsung receiver-app family.
std::shared_ptr<SAMSUNGWSFinder> makeSamsungFinder(const Built& built, RegistryPort& registry,
                        const std::function<void(SAMSUNGWSFinderImpl::Config&)>& adjust) {
    auto weak = weakOf(built);
    SAMSUNGWSFinderImpl::Config config;
    auto& device = config.device;
    device.mainLoop = built->mainLoop;
    device.http = built->http;
    device.server = receiverAppServer(built, registry);
    device.center = &built->center();
    device.senderDirectoryURL = endpointSetting(*built->settings, kReceiverAppDirectoryURLKey);
    device.appId = built->features->SamsungNativeID();
    device.appIdWAS = built->features->SamsungNativeIDWAS();
    device.httpServerURL = serverURLOf(built);
    device.liveStreamToken = liveStreamTokenOf(built);
    device.receiverAppInfo = built->receiverAppInfo;
    device.registry = &registry;
    device.ownAddresses = ownAddressesOf(built);
    config.supportListURL = endpointSetting(*built->settings, kSamsungSupportListURLKey);
    config.getExtension = [weak] {
        auto b = weak.lock();
        auto sdk = b ? b->sdk.lock() : nullptr;
        return sdk && sdk->getExtension();
    };
    if (adjust) adjust(config);
    return SAMSUNGWSFinderImpl::create(std::move(config));
}

// LG TVs: our SSDP search, their control links and the registry. The service manager starts
// the search only while the features record switches LG on.
std::shared_ptr<LGTVWSFinder> makeLGFinder(const Built& built, RegistryPort& registry,
                        const std::function<void(LGTVWSFinderImpl::Config&)>& adjust) {
    auto& network = built->networking->networkRunLoop();
    LGTVWSFinderImpl::Config config;
    config.loop = built->mainLoop;
    config.discovery.io = &network.ioContext();
    config.discovery.http = built->http;
    // Like the renderers' search: by the interface the SDK serves on, not the default route's.
    config.discovery.search.interfaceAddress = built->networking->wifiIPAddress().value_or(std::string());
    config.device.secrets = built->secrets;
    config.device.receiverAppID = built->features->LGNativeID();
    config.device.applicationName = "Orvanelle";
    config.device.makeSocket = [&network, loop = built->mainLoop](const std::string& host, uint16_t port,
                                                                  const std::optional<std::string>& pin,
                                                                  std::weak_ptr<LGSRWebSocketDelegate> delegate) {
        LGSRWebSocket::Config c;
        c.io = &network.ioContext();
        c.delegateLoop = loop;
        c.host = host;
        c.port = port;
        c.pinnedKeySHA256 = pin;
        return LGSRWebSocket::create(c, std::move(delegate));
    };
    config.device.registry = &registry;
    config.device.appServer = receiverAppServer(built, registry);
    config.device.httpServerURL = serverURLOf(built);
    config.device.liveStreamToken = liveStreamTokenOf(built);
    config.device.appInformation = appInformationOf(built);
    config.device.postProgress = [weak = weakOf(built)](const std::shared_ptr<LGTVWSDevice>& device,
                                                        const platform::ValueDictionary& info) {
        if (auto b = weak.lock())
            b->center().post(OVLLGTVWSMediaPlaybackProgressNotification, std::static_pointer_cast<OVLRendererDevice>(device), info);
    };
    config.device.noDataRestartMirroring = [weak = weakOf(built)](const std::shared_ptr<LGTVWSDevice>& device) {
        if (auto b = weak.lock())
            b->center().post(OVLLGTVNoDataRestartMirroring, std::static_pointer_cast<OVLRendererDevice>(device));
    };
    config.device.postDeviceState = [weak = weakOf(built)] {
        if (auto b = weak.lock()) b->center().post(OVLDeviceStateNotification);
    };
    config.supportListURL = endpointSetting(*built->settings, kLGSupportListURLKey);
    if (adjust) adjust(config);
    return LGTVWSFinderImpl::create(std::move(config));
}

// Roku players: checked and driven over ECP and the channel's control socket.
std::shared_ptr<RokuFinder> makeRokuFinder(const Built& built, RegistryPort& registry,
                        const std::function<void(RokuFinderImpl::Services&)>& adjust) {
    RokuFinderImpl::Services s;
    s.device.loop = built->mainLoop;
    s.device.http = built->http;
    s.device.ioContext = &built->networking->networkRunLoop().ioContext();
    s.device.rokuAppID = built->features->rokuAppID();
    s.device.hlsProxyURL = receiverHLSURLOf(built);
    s.device.senderInfo = [info = built->receiverAppInfo]() -> std::optional<ReceiverAppInfo> {
        if (!info) return std::nullopt;
        return info->get();
    };
    s.device.ownAddresses = ownAddressesOf(built);
    s.device.center = &built->center();
    s.registry = &registry;
    s.deviceDidBecomeActive = [delegate = delegateOf(built)](const std::string& uuid) {
        if (auto d = delegate()) d->rokuDeviceDidBecomeActive(uuid);
    };
    if (adjust) adjust(s);
    return RokuFinderImpl::create(std::move(s));
}

// DIAL devices: the finder keeps them and offers Fire TVs to the registry.
std::shared_ptr<DialFinder> makeDialFinder(const Built& built, RegistryPort& registry) {
    DialFinder::Services s;
    s.mainLoop = built->mainLoop;
    s.registry = &registry;
    s.dialAppName = [features = built->features] { return features->FireTVDialID(); };
    return DialFinder::create(std::move(s));
}

// Fire TVs: DIAL records, the receiver app's renderer and relay players, merged by name; the
// app is launched over DIAL and driven through the receiver-app websocket server.
std::shared_ptr<FireTVFinder> makeFireTVFinder(const Built& built, RegistryPort& registry,
                        const std::function<void(FireTVFinderImpl::Services&)>& adjust) {
    FireTVFinderImpl::Services s;
    auto& device = s.device;
    device.loop = built->mainLoop;
    device.http = built->http;
    device.server = receiverAppServer(built, registry);
    device.dialAppName = built->features->FireTVDialID();
    device.center = &built->center();
    device.senderDirectoryURL = endpointSetting(*built->settings, kReceiverAppDirectoryURLKey);
    device.fireTVID = built->features->FireTVID();
    device.fireTVSupport = built->featureSwitch(&FeatureProtocol::FIRETV_SUPPORT);
    device.registry = &registry;
    device.setUserDefaultBool = [settings = built->settings](const std::string& key, bool value) {
        settings->setBool(key, value);
    };
    device.isOnOwnSubnet = onOwnSubnet(*built->facts);
    if (adjust) adjust(s);
    return FireTVFinderImpl::create(std::move(s));
}

// The cloud relay client: its settings, its queues and the services it hands players to. The
// LG and Fire TV finders, made before it, take the relay's players of their kind.
std::shared_ptr<ZUZFinder> makeZUZFinder(const Built& built, RegistryPort& registry,
                                         std::shared_ptr<LGTVWSFinder> lgFinder,
                                         std::shared_ptr<FireTVFinder> fireTVFinder, platform::RunLoop& relayQueue,
                                         platform::RunLoop& pullQueue) {
    const auto& settings = *built->settings;
    ZUZFinderImpl::Config config;
    config.endpoint = settings.stringForKey(ZUZFinderImpl::kEndpointKey).value_or("");
    config.extraCAFile = settings.stringForKey(ZUZFinderImpl::kCAFileKey).value_or("");
    {
        auto sdk = built->sdk.lock();
        config.isExtension = sdk && sdk->getExtension();
    }
    config.sessionStore = platform::Paths::dataDir() / "relay-sessions.json";
    ZUZFinderImpl::Services services;
    services.relayQueue = &relayQueue;
    auto* io = &built->networking->networkRunLoop().ioContext();
    services.linkFactory = [io, url = config.endpoint, ca = config.extraCAFile](ZUZRelayLink::Listener listener) {
        return ZUZRelaySocket::create({io, url, ca}, std::move(listener));
    };
    services.mainLoop = built->mainLoop;
    services.registry = &registry;
    services.lg = std::move(lgFinder);
    services.fireTV = std::move(fireTVFinder);
    services.device.notifications = &built->center();
    services.device.pump.timerLoop = &relayQueue;
    services.device.pump.pullLoop = &pullQueue;
    services.device.pump.delegate = [delegate = delegateOf(built)]() -> std::shared_ptr<OVLStreamingDelegate> {
        return delegate();
    };
    services.device.isOnOwnSubnet = onOwnSubnet(*built->facts);
    services.device.playbackFailed = [delegate = delegateOf(built)](int32_t code) {
        if (auto d = delegate()) d->playbackFailedWithError(code);
    };
    services.console = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return ZUZFinderImpl::create(std::move(config), std::move(services));
}

// A family's finder when the features record switches it on and the family has a maker.
template <class Finder>
std::shared_ptr<Finder> familyFinder(bool on, const std::function<std::shared_ptr<Finder>()>& make) {
    return on && make ? make() : nullptr;
}

}  // namespace

std::string OVLSDKRoot::receiverHLSURL(const HLSm3u8Proxy& proxy, const std::string& serverURL,
                                       const std::string& url) {
    auto local = proxy.encodeToLocalURL(serverURL, url, true);
    return local.empty() ? url : local;
}

std::shared_ptr<OVLReceiverHeaderRules> OVLSDKRoot::makeReceiverHeaderRules(
    std::function<std::shared_ptr<OVLMediaControllerWrapper>()> registry,
    std::shared_ptr<const OVLRendererCapabilitiesManager> capabilities) {
    return std::make_shared<OVLRegistryHeaderRules>(std::move(registry), std::move(capabilities));
}

OVLNotifications& OVLSDKRoot::notifications() const { return *built_->gateway; }

OVLSDKRoot::OVLSDKRoot(Options options)
    : features_(options.features ? std::move(options.features) : std::make_shared<Features>()) {
    auto built = std::make_shared<Built>();
    built->self_ = built;
    built->features = features_;
    // The edges; what the caller left out is the process's own.
    auto& edges = options.edges;
    if (!edges.mainLoop) throw std::invalid_argument("the SDK root needs the process's main loop");
    built->mainLoop = edges.mainLoop;
    built->facts = edges.networkFacts ? edges.networkFacts : &platform::NetworkFacts::system();
    if (!edges.settings) throw std::invalid_argument("the SDK root needs the process's settings");
    built->settings = edges.settings;
    if (!edges.notifications) throw std::invalid_argument("the SDK root needs the process's notification centre");
    built->notifications = edges.notifications;
    if (!edges.http) throw std::invalid_argument("the SDK root needs the process's HTTP client");
    built->http = edges.http;
    if (!edges.secrets) ownSecrets_ = std::make_unique<platform::SecretStore>(platform::SecretStore::defaultFile());
    built->secrets = edges.secrets ? edges.secrets : ownSecrets_.get();
    built->listenAddress = edges.listenAddress;
    built->httpPorts = edges.httpPorts;
    built->hlsClient = std::make_shared<OVLHLSClient>(built->http, built->settings);
    built->hlsProxy = std::make_shared<HLSm3u8Proxy>(built->http);
    built->receiverAppPorts = edges.receiverAppPorts;
    built->receiverAppInfo =
        options.receiverAppInfo ? options.receiverAppInfo : std::make_shared<ReceiverAppInfoSource>();
    built->gateway = std::make_shared<OVLNotifications>(*built->mainLoop, built->center());
    built_ = built;

    networkActivity_ = std::make_shared<OVLCore>(built->gateway);
    // The network thread exists before any service does.
    OVLNetworking::Options network;
    network.facts = built->facts;
    network.notifications = built->notifications;
    network.mainLoop = built->mainLoop;
    network.localAddress = edges.localAddress;
    network.timerLoop = edges.networkTimerLoop;
    networking_ = OVLNetworking::create(std::move(network));
    built->networking = networking_.get();

    auto capabilitiesConfig = OVLRendererCapabilitiesManager::Configuration::standard();
    capabilitiesConfig.settings = built->settings;
    capabilities_ = OVLRendererCapabilitiesManager::create(std::move(capabilitiesConfig));
    built->capabilities = capabilities_;
    built->playerCapabilities = std::make_shared<OVLPlayerCapabilitiesCache>(capabilities_);
    built->mediaFiltering = std::make_shared<OVLMediaFiltering>(*built->settings);

    OrvanellePrivate::Edges sdkEdges;
    sdkEdges.notifications = built->notifications;
    sdkEdges.networking = networking_.get();
    sdkEdges.networkActivity = networkActivity_;
    sdkEdges.capabilities = capabilitiesHooks(capabilities_, built->http);
    sdk_ = OrvanellePrivate::create(std::move(sdkEdges));
    built->sdk = sdk_;

    auto& replaced = options.replacements;
    relay_ = replaced.relay ? replaced.relay : makeProxyService(built_);
    upnp_ = replaced.upnp ? replaced.upnp : makeUPnPServiceWrapper(built_);
    registry_ = replaced.registry ? replaced.registry : makeRegistry(built_, upnp_);
    if (!replaced.registry && upnp_) registry_->attachUPnPEngine(upnp_);
    built->registry = registry_;
    capabilities_->setRegistryLink(registry_);
    if (replaced.hlsHandler) built->hlsHandler = replaced.hlsHandler;
    built->server = replaced.httpServer ? replaced.httpServer : makeHTTPServer(built_);

    // What reports to the registry, handed the registry.
    const WeakRegistry registry = registry_;
    RegistryPort& port = *registry_;
    cast_ = replaced.chromecastController ? replaced.chromecastController : makeCastController(built_, registry);
    const auto& f = *features_;
    // The SDK's own families, unless the caller brings its own.
    auto make = options.families;
    auto adjustSamsung = make.adjustSamsung;
    auto adjustLG = make.adjustLG;
    auto adjustRoku = make.adjustRoku;
    auto adjustFireTV = make.adjustFireTV;
    if (!make.samsung)
        make.samsung = [built, &port, adjustSamsung] { return makeSamsungFinder(built, port, adjustSamsung); };
    if (!make.lg)
        make.lg = [built, &port, adjustLG] { return makeLGFinder(built, port, adjustLG); };
    if (!make.roku)
        make.roku = [built, &port, adjustRoku] { return makeRokuFinder(built, port, adjustRoku); };
    if (!make.fireTV)
        make.fireTV = [built, &port, adjustFireTV] { return makeFireTVFinder(built, port, adjustFireTV); };
    if (!make.zuz)
        make.zuz = [this, built, &port] {
            relayQueue_ = std::make_unique<platform::SerialQueue>("queue_identifier");
            pullQueue_ = std::make_unique<platform::SerialQueue>("ZUZMediaPumpQueue");
            return makeZUZFinder(built, port, finders_.lg, finders_.fireTV, *relayQueue_, *pullQueue_);
        };
    // One line per family, in the order they are asked. Relay players are handed to the LG and
    // Fire TV finders whatever those families' switches say; while the relay is on, the list
    // asks those two about records whatever their own switches say.
    auto on = [&built](bool (FeatureProtocol::*which)() const) { return built->featureSwitch(which); };
    using F = FeatureProtocol;
    finders_.add(&OVLFamilyFinders::samsung, familyFinder(f.SAMSUNGNATIVE_SUPPORT(), make.samsung), on(&F::SAMSUNGNATIVE_SUPPORT));
    finders_.add(&OVLFamilyFinders::lg, familyFinder(f.LGNATIVE_SUPPORT() || f.ZUZ_SUPPORT(), make.lg), on(&F::LGNATIVE_SUPPORT), on(&F::ZUZ_SUPPORT));
    finders_.add(&OVLFamilyFinders::fireTV, familyFinder(f.FIRETV_SUPPORT() || f.ZUZ_SUPPORT(), make.fireTV), on(&F::FIRETV_SUPPORT), on(&F::ZUZ_SUPPORT));
    finders_.add(&OVLFamilyFinders::roku, familyFinder(f.ROKU_SUPPORT(), make.roku), on(&F::ROKU_SUPPORT), {},
                 [weak = built->weak()] {
                     auto b = weak.lock();
                     auto started = b ? b->startedFeatures() : nullptr;
                     return started ? started->rokuAppID() : std::string();
                 });
    finders_.add(&OVLFamilyFinders::zuz, familyFinder(f.ZUZ_SUPPORT(), make.zuz), on(&F::ZUZ_SUPPORT));
    finders_.dial = makeDialFinder(built_, port);
    built->finders = finders_;
    // Discovery hands the families the Roku players and DIAL devices it finds.
    if (auto controller = upnp_ ? upnp_->mediaController() : nullptr) controller->attachFamilies(finders_);
    // A registry the caller brought keeps what its maker attached.
    if (!replaced.registry)
        registry_->attachReceivers(finders_, cast_,
                                   rendererMaker(upnp_, rendererServices(built_, finders_, cast_, registry, relay_)));

    OVLServiceManager::Services services;
    services.httpServer = built->server;
    services.hlsHandler = built->hlsHandler;
    services.http = built->http;
    services.upnp = upnp_;
    services.registry = registry_;
    services.relay = relay_;
    services.chromecastController = cast_;
    services.finders = finders_;
    services.networking = networking_.get();
    services.networkActivity = networkActivity_;
    services.center = &built->center();
    services.gateway = built->gateway;
    services.mainLoop = built->mainLoop;
    services.features = [sdk = std::weak_ptr<OrvanellePrivate>(sdk_)] {
        auto s = sdk.lock();
        return s ? s->features() : nullptr;
    };
    manager_ = OVLServiceManager::create(std::move(services));
    sdk_->setServiceManager(manager_);
    moviePlayerObserver_ = OVLMoviePlayerObserver::create(manager_, sdk_, *built->mainLoop, built->gateway);
    deviceManager_ = std::make_unique<OVLDeviceManager>(*moviePlayerObserver_);
    devicesAndMedia_ =
        Orvanelle_DevicesAndMedia::create({sdk_, manager_, moviePlayerObserver_, &built->center(), built->gateway, built->mainLoop});
    built->devicesAndMedia = devicesAndMedia_;

    // The facade's class methods answer with what was built here.
    {
        std::lock_guard lock(gCurrentMutex);
        gCurrent = this;
    }
}

void OVLSDKRoot::start(std::shared_ptr<OrvanelleDelegate> delegate, std::shared_ptr<FeatureProtocol> features) {
    sdk_->startWithDelegate(std::move(delegate), std::move(features));
}

OVLSDKRoot::~OVLSDKRoot() {
    {
        std::lock_guard lock(gCurrentMutex);
        if (gCurrent == this) gCurrent = nullptr;
    }
    capabilities_->setRegistryLink({});
    if (manager_) manager_->stop();
    // A device kept past the root may still ask for the receiver apps' server: stopped while
    // the network loop lives, it has nothing left to post there when it goes, and none is made
    // after it.
    std::shared_ptr<WSServer> appServer;
    {
        std::lock_guard lock(built_->wsServerMutex);
        appServer = built_->wsServer;
        built_->wsServerEnded = true;
    }
    if (appServer) appServer->stop();
    // The engine can go before the registry, which others may still hold.
    registry_->detachUPnPEngine();
    if (auto controller = upnp_ ? upnp_->mediaController() : nullptr) controller->attachFamilies({});
}

}  // namespace orv
