/*
 * Installs the process's real implementations behind the SDK's factory and provider hooks: the
 * HTTP server, relay, registry, UPnP wrapper, Cast controller and cloud relay finder, plus the
 * service tables for renderers and playback tasks and the capabilities hooks. Each maker fills a
 * config whose callbacks look up the live objects (OrvanellePrivate, OVLServiceManager,
 * OVLMediaControllerWrapper) each time they run rather than holding them, so they follow whichever
 * instance is current and fall back to empty, false or no-op when one is absent. Network-bound
 * services share the OVLNetworking network run loop and its io context. The makers build nothing
 * until they are called.
 */
#include "OVLSDK/OVLSDKServiceInstaller.h"

#include <errno.h>

#include <string_view>

#include "OVLSDK/FeatureProtocol.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OVLRegistryHeaderRules.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OrvanellePrivate.h"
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
#include "OVLDLNA/Proxy/OVLProxyConnection.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapperImpl.h"
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinderImpl.h"
#include "OVLDLNA/Families/Relay/ZUZRelaySocket.h"
#include "platform/NetworkFacts.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLDLNA/HLS/OVLHLSHandler.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"

#include <cstdio>
#include <cstdlib>

namespace orv {

namespace {

// Builds the HTTP server on the network thread's io context and timer loop. Its address, document
// root, delegate and feature callbacks read the shared instances on every call, so a feature
// switched later is seen, and a missing features record counts as switched off.
std::shared_ptr<OVLHTTPServerInterface> makeHTTPServer() {
    auto& networking = OVLNetworking::instance();
    OVLHTTPServerConfig config;
    config.ioContext = &networking.networkRunLoop().ioContext();
    config.timerLoop = &networking.networkRunLoop();
    config.wifiIPAddress = [] { return OVLNetworking::instance().wifiIPAddress(); };
    config.sdkDocumentRoot = [] { return OrvanellePrivate::sharedInstance().documentRoot(); };
    config.bundlePath = platform::Paths::resourcesDir();
    config.rokuSupport = [] {
        auto features = OrvanellePrivate::sharedInstance().features();
        return features && features->ROKU_SUPPORT();
    };
    config.chromecastSupport = [] {
        auto features = OrvanellePrivate::sharedInstance().features();
        return features && features->CHROMECAST_SUPPORT();
    };
    config.delegate = []() -> std::shared_ptr<OVLStreamingDelegate> {
        return OrvanellePrivate::sharedInstance().delegate();
    };
    // These header rules resolve the registry and the capabilities manager each time they are
    // used, not once here.
    config.receiverRules = OVLSDKServiceInstaller::makeReceiverHeaderRules();
    // The server gets a live segment store only when a default HLS handler exists. The store pulls
    // segments from the current delegate and gets nullopt while there is none; the clear hook is
    // likewise skipped without a delegate.
    if (auto store = OVLHLSHandler::defaultHLSHandler()) {
        store->setSegmentSource({
            [](double& duration) -> std::optional<platform::Bytes> {
                auto delegate = OrvanellePrivate::sharedInstance().delegate();
                return delegate ? delegate->readDataSegmentOfDuration(duration) : std::nullopt;
            },
            [] {
                if (auto delegate = OrvanellePrivate::sharedInstance().delegate()) delegate->HLSInitialClear();
            },
        });
        config.liveSegmentStore = store;
    }
    // Tests that run the real executable keep it on the loopback address and their own ports.
    if (const char* address = std::getenv("ORVANELLE_HTTP_ADDRESS"); address && *address)
        config.listenAddress = address;
    // The value must be two numbers joined by a dash, e.g. "8080-8090" gives first 8080 and last
    // 8090. A reversed pair such as "9000-8000", a last port above 65535, or anything sscanf
    // cannot read as two numbers leaves the server's own range.
    if (const char* ports = std::getenv("ORVANELLE_HTTP_PORTS")) {
        unsigned first = 0, last = 0;
        if (std::sscanf(ports, "%u-%u", &first, &last) == 2 && first <= last && last <= 65535) {
            config.firstPort = static_cast<uint16_t>(first);
            config.lastPort = static_cast<uint16_t>(last);
        }
    }
    return OVLHTTPServer::create(std::move(config));
}

// The relay uses the same network loop, address callback and address override as the HTTP server,
// but reads no port range from the environment.
std::shared_ptr<OVLProxyService> makeProxyService() {
    auto& networking = OVLNetworking::instance();
    OVLProxyServiceConfig config;
    config.ioContext = &networking.networkRunLoop().ioContext();
    config.timerLoop = &networking.networkRunLoop();
    config.wifiIPAddress = [] { return OVLNetworking::instance().wifiIPAddress(); };
    if (const char* address = std::getenv("ORVANELLE_HTTP_ADDRESS"); address && *address)
        config.listenAddress = address;
    return OVLProxyServiceImpl::create(std::move(config));
}

// Turns a FeatureProtocol member-function pointer into a predicate that reads the current features
// record on each call. For example, featureSwitch(&FeatureProtocol::ROKU_SUPPORT) yields false
// while no record exists and otherwise that record's ROKU_SUPPORT().
std::function<bool()> featureSwitch(bool (FeatureProtocol::*which)() const) {
    return [which] {
        auto features = OrvanellePrivate::sharedInstance().features();
        return features && (features.get()->*which)();
    };
}

// Wires the registry to the UPnP media controller and the feature switches. Which families count
// as supported is decided on each call, not when the registry is made.
std::shared_ptr<OVLMediaControllerWrapper> makeRegistry(std::shared_ptr<OVLMediaController> mediaController) {
    OVLMediaControllerWrapper::Services services;
    services.samsungNativeSupport = featureSwitch(&FeatureProtocol::SAMSUNGNATIVE_SUPPORT);
    services.lgNativeSupport = featureSwitch(&FeatureProtocol::LGNATIVE_SUPPORT);
    services.fireTVSupport = featureSwitch(&FeatureProtocol::FIRETV_SUPPORT);
    services.zuzSupport = featureSwitch(&FeatureProtocol::ZUZ_SUPPORT);
    services.rokuSupport = featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    services.chromecastSupport = featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    // A weak pointer keeps the registry from holding the media controller alive. Once the
    // controller is gone, renderers receive a null controller, device-data lookups return null and
    // forgetting does nothing.
    std::weak_ptr<OVLMediaController> upnp = mediaController;
    services.makeRenderer = [upnp](const std::shared_ptr<OVLRendererDevice>& device,
                                   std::shared_ptr<void> deviceData) -> std::shared_ptr<OVLMediaRenderer> {
        return OVLMediaRenderer::initWithRendererDevice(device, upnp.lock(),
                                                        std::static_pointer_cast<UPnPDeviceData>(deviceData));
    };
    services.findDeviceData = [upnp](const std::string& uuid) -> std::shared_ptr<void> {
        auto controller = upnp.lock();
        return controller ? controller->FindDeviceData(uuid) : nullptr;
    };
    services.forgetUPnPDeviceWithUUID = [upnp](const std::string& uuid) {
        if (auto controller = upnp.lock()) controller->RemoveDeviceWithUUID(uuid);
    };
    services.forgetAllRenderers = [upnp] {
        if (auto controller = upnp.lock()) controller->ForgetAllRenderers();
    };
    // Without a live controller there is no queue to post to, so the work runs at once on the
    // caller's thread instead of being dropped.
    services.onMediaControllerQueue = [upnp](std::function<void()> work) {
        if (auto controller = upnp.lock()) controller->queue().post(std::move(work));
        else work();
    };
    // The UPnP wrapper is fetched from the service manager on each call, so searches and
    // remembered devices go to the current wrapper; with none the call does nothing.
    auto upnpService = [] { return OVLServiceManager::defaultManager().upnpManagerWrapper(); };
    services.searchForRenderers = [upnpService] {
        if (auto service = upnpService()) service->searchForRenderers();
    };
    services.rememberUPnPDevice = [upnpService](const std::string& uuid, const std::string& location,
                                                const std::string& modelName, const std::string& friendlyName) {
        if (auto service = upnpService()) service->rememberUPnPDeviceWithUUID(uuid, location, modelName, friendlyName);
    };
    services.inspectDevice = [upnpService](const std::string& uuid, const std::string& url) {
        if (auto service = upnpService()) service->inspectDeviceFromPortScannerWithUUID(uuid, url);
    };
    return OVLMediaControllerWrapper::create(std::move(mediaController), std::move(services));
}

// Builds one Cast controller per process on first request, under a mutex, and hands the same one
// back afterwards.
std::shared_ptr<ChromecastController> castController() {
    static std::mutex mutex;
    static std::shared_ptr<ChromecastController> controller;
    std::lock_guard lock(mutex);
    if (!controller) {
        ChromecastController::Options options;
        options.connectionFactory = OCDeviceManagerConnection::factory({});
        options.clientPackageName = OVLVersionInfo::bundleIdentifier();
        // Yields nullopt while the service manager has no server or the server reports an empty
        // URL.
        options.httpServerURL = []() -> std::optional<std::string> {
            auto server = OVLServiceManager::defaultManager().httpServer();
            if (!server || server->serverURL().empty()) return std::nullopt;
            return server->serverURL();
        };
        options.liveStreamToken = [] {
            // Only a concrete OVLHTTPServer carries a live-stream token; any other implementation
            // of the interface, or no server at all, gives an empty token.
            auto server = std::dynamic_pointer_cast<OVLHTTPServer>(OVLServiceManager::defaultManager().httpServer());
            return server ? server->liveStreamToken() : std::string();
        };
        controller = ChromecastController::create(std::move(options));
    }
    return controller;
}

// The renderers reach the facade, the delegate and the relay only through these hooks.
void installRendererServices() {
    OVLMediaRenderer::Services services;
    // The features record is fetched on each call, so each switch reflects the current record and
    // reads false without one.
    auto features = [] { return OrvanellePrivate::sharedInstance().features(); };
    services.chromecastSupport = [features] {
        auto f = features();
        return f && f->CHROMECAST_SUPPORT();
    };
    services.rokuSupport = [features] {
        auto f = features();
        return f && f->ROKU_SUPPORT();
    };
    services.samsungNativeSupport = [features] {
        auto f = features();
        return f && f->SAMSUNGNATIVE_SUPPORT();
    };
    // Renderer state is forwarded to whichever devices-and-media instance is current.
    services.copyState = [](int32_t state) { Orvanelle_DevicesAndMedia::sharedInstance().copyState(state); };
    services.closeAllConnectionsFromHost = [](const std::string& host) {
        if (auto relay = OVLServiceManager::defaultManager().proxyService()) relay->closeAllConnectionsFromHost(host);
    };
    // A non-null object must be an OVLProxyConnection, because the cast is not checked. The URL is
    // the proxy's base URL followed by the request path.
    services.proxyConnectionURL = [](const std::shared_ptr<void>& object) -> std::optional<std::string> {
        if (!object) return std::nullopt;
        auto connection = std::static_pointer_cast<OVLProxyConnection>(object);
        return connection->proxyURL() + connection->reqURL();
    };
    // Both delegate reports give false when no delegate is set, and otherwise the delegate's own
    // answer.
    services.playbackFailedWithError = [](int32_t code) {
        auto delegate = OrvanellePrivate::sharedInstance().delegate();
        return delegate && delegate->playbackFailedWithError(code);
    };
    services.updateTransportStatus = [](int32_t status) {
        auto delegate = OrvanellePrivate::sharedInstance().delegate();
        return delegate && delegate->updateTransportStatus(status);
    };
    services.alertDelegate = []() -> std::shared_ptr<OVLSDKAlertDelegate> {
        return OrvanellePrivate::sharedInstance().delegate();
    };
    // The test host is the receiver-test tool, known by its program name.
    services.isTestHost = [] { return std::string_view(program_invocation_short_name) == "orvanelle-testhost"; };
    OVLMediaRenderer::setServices(std::move(services));
}

// The playback task reaches the server, the facade and the registry only through these hooks.
void installPlaybackTask() {
    OVLPlaybackTask::Services services;
    // An empty string stands for "no server", which is also what an existing server reports while
    // it does not run.
    services.httpServerURL = [] {
        auto server = OVLServiceManager::defaultManager().httpServer();
        return server ? server->serverURL() : std::string();
    };
    services.liveStreamToken = [] {
        auto server = std::dynamic_pointer_cast<OVLHTTPServer>(OVLServiceManager::defaultManager().httpServer());
        return server ? server->liveStreamToken() : std::string();
    };
    services.doesSupportCMAF = [](const std::shared_ptr<OVLRendererDevice>& device) {
        return Orvanelle_DevicesAndMedia::doesSupportCMAF(device);
    };
    // The logo items come from the current registry and are null without one.
    services.movieLogoMediaItem = [] {
        auto registry = OVLMediaControllerWrapper::defaultWrapper();
        return registry ? registry->movieLogoMediaItem() : nullptr;
    };
    services.logoMediaItem = [] {
        auto registry = OVLMediaControllerWrapper::defaultWrapper();
        return registry ? registry->logoMediaItem() : nullptr;
    };
    // Each call hands back whatever relay the service manager holds at that moment, which may be
    // null.
    services.proxyService = [] { return OVLServiceManager::defaultManager().proxyService(); };
    OVLPlaybackTask::setServices(std::move(services));
    OVLPlaybackTask::installAsPlaybackTaskFactory();
}

// Builds the UPnP service on the network loop with the shared HTTP client. Its feature, extension
// and preferred-device callbacks are read lazily, while the SSDP interface address is read only
// once, here.
std::shared_ptr<OVLUPnPServiceWrapper> makeUPnPServiceWrapper() {
    auto& networking = OVLNetworking::instance();
    OVLUPnPService::Config config;
    config.networkLoop = &networking.networkRunLoop();
    config.controlPoint.http = platform::HttpClient::shared();
    // Searches leave by the interface the SDK serves on.
    config.controlPoint.ssdp.interfaceAddress = networking.wifiIPAddress().value_or(std::string());
    config.mediaControllerHooks.rokuSupport = [] {
        auto features = OrvanellePrivate::sharedInstance().features();
        return features && features->ROKU_SUPPORT();
    };
    config.mediaControllerHooks.fireTVSupport = [] {
        auto features = OrvanellePrivate::sharedInstance().features();
        return features && features->FIRETV_SUPPORT();
    };
    config.getExtension = [] { return OrvanellePrivate::sharedInstance().getExtension(); };
    config.preferredDeviceUuid = [] {
        return OrvanellePrivate::sharedInstance().preferredDeviceUuid().value_or(std::string());
    };
    config.runUPNPInExtension = [] { return OrvanellePrivate::sharedInstance().runUPNPInExtension(); };
    return OVLUPnPServiceWrapperImpl::create(std::move(config));
}

// The cloud relay client: its settings, its queues and the services it hands players to.
std::shared_ptr<ZUZFinder> makeZUZFinder() {
    // A finder is reused until it reports itself disconnected; after that the next call builds a
    // fresh one with settings read again from user defaults. The mutex keeps two callers from
    // building two at once.
    static std::mutex mutex;
    static std::shared_ptr<ZUZFinderImpl> finder;
    std::lock_guard lock(mutex);
    if (finder && !finder->isDisconnected()) return finder;
    // These queues are function statics, created on the first call and shared by every finder
    // built later, so they outlive any one finder.
    static platform::SerialQueue relayQueue("queue_identifier");
    static platform::SerialQueue pullQueue("ZUZMediaPumpQueue");
    auto& defaults = platform::UserDefaults::standard();
    ZUZFinderImpl::Config config;
    // A missing endpoint or CA-file setting becomes an empty string.
    config.endpoint = defaults.stringForKey(ZUZFinderImpl::kEndpointKey).value_or("");
    config.extraCAFile = defaults.stringForKey(ZUZFinderImpl::kCAFileKey).value_or("");
    config.isExtension = OrvanellePrivate::sharedInstance().getExtension();
    config.sessionStore = platform::Paths::dataDir() / "relay-sessions.json";
    ZUZFinderImpl::Services services;
    services.relayQueue = &relayQueue;
    auto* io = &OVLNetworking::instance().networkRunLoop().ioContext();
    // The endpoint and CA file are captured by value, so every link a finder opens uses the
    // settings read when that finder was built.
    services.linkFactory = [io, url = config.endpoint, ca = config.extraCAFile](ZUZRelayLink::Listener listener) {
        return ZUZRelaySocket::create({io, url, ca}, std::move(listener));
    };
    // Work from the relay is posted to the main run loop, not run on the relay queue.
    services.onMain = [](std::function<void()> work) { platform::RunLoop::main().post(std::move(work)); };
    // Devices found through the relay go to the current registry, or nowhere when there is none.
    services.addMediaRenderer = [](const std::shared_ptr<OVLRendererDevice>& device) {
        if (auto registry = OVLMediaControllerWrapper::defaultWrapper()) registry->addMediaRenderer(device);
    };
    services.removeDeviceWithUUID = [](const std::string& uuid) {
        if (auto registry = OVLMediaControllerWrapper::defaultWrapper()) registry->removeDeviceWithUUID(uuid);
    };
    services.addLGDevice = [](const std::shared_ptr<ZUZDevice>& device) {
        // Devices are passed to the LG and Fire TV finders only while those finders exist.
        if (auto lg = LGTVWSFinder::onlyInstance()) lg->addDeviceFromZUZ(device);
    };
    services.addFireTVDevice = [](const std::shared_ptr<ZUZDevice>& device) {
        if (auto fireTV = FireTVFinder::onlyInstance()) fireTV->addDeviceFromZUZ(device);
    };
    services.device.notifications = &platform::NotificationCenter::defaultCenter();
    // A device's media pump keeps its timers on the relay queue and pulls media on the separate
    // pump queue.
    services.device.pump.timerLoop = &relayQueue;
    services.device.pump.pullLoop = &pullQueue;
    services.device.pump.delegate = []() -> std::shared_ptr<OVLStreamingDelegate> {
        return OrvanellePrivate::sharedInstance().delegate();
    };
    // The subnets are read from the system interfaces on each call. When the interface list cannot
    // be read, an empty list is passed instead.
    services.device.isOnOwnSubnet = [](const std::string& host) {
        std::vector<ZUZDevice::Subnet> subnets;
        for (const auto& i : platform::NetworkFacts::system().interfaces().value_or(std::vector<platform::NetworkInterface>{}))
            subnets.push_back({i.address, i.netmask});
        return ZUZDevice::isPrivateOnSubnets(host, subnets);
    };
    // Relay console lines go to stderr, one per line.
    services.console = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    finder = ZUZFinderImpl::create(std::move(config), std::move(services));
    return finder;
}

}  // namespace

// Both lambdas resolve at the time of use, so the rules follow the current registry and
// capabilities manager.
std::shared_ptr<OVLReceiverHeaderRules> OVLSDKServiceInstaller::makeReceiverHeaderRules() {
    return std::make_shared<OVLRegistryHeaderRules>(
        [] { return OVLMediaControllerWrapper::defaultWrapper(); },
        []() -> OVLRendererCapabilitiesManager& { return OVLRendererCapabilitiesManager::defaultManager(); });
}

// Only registers factories, providers and hook tables; nothing network-bound is created here.
void OVLSDKServiceInstaller::installRealServices() {
    ChromecastController::setSharedInstanceProvider(castController);
    installRendererServices();
    installPlaybackTask();
    OVLHTTPServerInterface::setFactory(makeHTTPServer);
    OVLProxyService::setFactory(makeProxyService);
    OVLMediaControllerWrapper::setFactory(makeRegistry);
    OVLUPnPServiceWrapper::setFactory(makeUPnPServiceWrapper);
    ZUZFinder::setOnlyInstanceProvider(makeZUZFinder);
    OrvanellePrivate::CapabilitiesHooks hooks;
    // This hook loads the capabilities list from the embedded data.
    hooks.setDevicesListFromBuiltInData = [] {
        OVLRendererCapabilitiesManager::defaultManager().setDevicesListFromData(OVLEmbeddedCapabilitiesData());
    };
    // This hook gives the capabilities manager the shared HTTP client and then sets its default
    // devices list.
    hooks.setDefaultDevicesList = [] {
        auto& manager = OVLRendererCapabilitiesManager::defaultManager();
        manager.setHttpClient(platform::HttpClient::shared());
        manager.setDefaultDevicesList();
    };
    OrvanellePrivate::setCapabilitiesHooks(std::move(hooks));
}

}  // namespace orv
