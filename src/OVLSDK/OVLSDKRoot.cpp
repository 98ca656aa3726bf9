#include "OVLSDK/OVLSDKRoot.h"

#include <errno.h>

#include <string_view>

#include "OVLSDK/FeatureProtocol.h"
#include "OVLSDK/Features.h"
#include "OVLDLNA/Families/FireTV/FireTVFinder.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/Relay/ZUZFinder.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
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
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLDLNA/Registry/OVLUPnPServiceWrapperImpl.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLDLNA/HLS/OVLHLSHandler.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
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

// What the root has built so far, for the hooks of what it built earlier; the hooks hold
// it weakly, so that nothing keeps a service alive through another's hook.
struct OVLSDKRoot::Built {
    std::weak_ptr<OrvanellePrivate> sdk;
    std::shared_ptr<FeatureProtocol> features;
    std::weak_ptr<OVLServiceManager> manager;
    std::weak_ptr<OVLMediaControllerWrapper> registry;
    std::weak_ptr<OVLUPnPServiceWrapper> upnp;
    std::weak_ptr<OVLProxyService> relay;
    // The websocket server the Samsung and LG receiver apps connect back to; null while
    // neither family is on.
    std::weak_ptr<LGTVWSFinder> lgFinder;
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
    std::shared_ptr<OVLHTTPServerInterface> httpServer() const {
        auto m = manager.lock();
        return m ? m->httpServer() : nullptr;
    }
    std::weak_ptr<const Built> weak() const { return self_; }
    std::weak_ptr<const Built> self_;
    // The one websocket server of the receiver-app families, made by the first that needs it.
    mutable std::mutex wsServerMutex;
    mutable std::shared_ptr<WSServer> wsServer;
    // The Fire TV finder's look-ups, for the websocket server's routing.
    std::weak_ptr<FireTVFinderImpl> fireTV;
};

namespace {

// A port range for a test that runs the real executable, as "first-last".
void portRangeFromEnvironment(const char* name, uint16_t& first, uint16_t& last) {
    const char* ports = std::getenv(name);
    if (!ports) return;
    unsigned a = 0, b = 0;
    if (std::sscanf(ports, "%u-%u", &a, &b) == 2 && a <= b && b <= 65535) {
        first = static_cast<uint16_t>(a);
        last = static_cast<uint16_t>(b);
    }
}

using Built = std::shared_ptr<const OVLSDKRoot::Built>;

std::weak_ptr<const OVLSDKRoot::Built> weakOf(const Built& built) { return built; }

std::shared_ptr<OVLHTTPServerInterface> makeHTTPServer(const Built& built) {
    auto& networking = OVLNetworking::instance();
    auto weak = weakOf(built);
    OVLHTTPServerConfig config;
    config.ioContext = &networking.networkRunLoop().ioContext();
    config.timerLoop = &networking.networkRunLoop();
    config.wifiIPAddress = [&networking] { return networking.wifiIPAddress(); };
    config.sdkDocumentRoot = [weak] {
        auto b = weak.lock();
        auto sdk = b ? b->sdk.lock() : nullptr;
        return sdk ? sdk->documentRoot() : std::string();
    };
    config.bundlePath = platform::Paths::resourcesDir();
    config.rokuSupport = built->featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    config.chromecastSupport = built->featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    config.delegate = [weak]() -> std::shared_ptr<OVLStreamingDelegate> {
        auto b = weak.lock();
        return b ? b->delegate() : nullptr;
    };
    config.receiverRules = OVLSDKRoot::makeReceiverHeaderRules([weak] {
        auto b = weak.lock();
        return b ? b->registry.lock() : nullptr;
    });
    if (auto store = OVLHLSHandler::defaultHLSHandler()) {
        store->setSegmentSource({
            [weak](double& duration) -> std::optional<platform::Bytes> {
                auto b = weak.lock();
                auto delegate = b ? b->delegate() : nullptr;
                return delegate ? delegate->readDataSegmentOfDuration(duration) : std::nullopt;
            },
            [weak] {
                auto b = weak.lock();
                if (auto delegate = b ? b->delegate() : nullptr) delegate->HLSInitialClear();
            },
        });
        config.liveSegmentStore = store;
    }
    // Tests that run the real executable keep it on the loopback address and their own ports.
    if (const char* address = std::getenv("ORVANELLE_HTTP_ADDRESS"); address && *address)
        config.listenAddress = address;
    portRangeFromEnvironment("ORVANELLE_HTTP_PORTS", config.firstPort, config.lastPort);
    return OVLHTTPServer::create(std::move(config));
}

std::shared_ptr<OVLProxyService> makeProxyService() {
    auto& networking = OVLNetworking::instance();
    OVLProxyServiceConfig config;
    config.ioContext = &networking.networkRunLoop().ioContext();
    config.timerLoop = &networking.networkRunLoop();
    config.wifiIPAddress = [&networking] { return networking.wifiIPAddress(); };
    if (const char* address = std::getenv("ORVANELLE_HTTP_ADDRESS"); address && *address)
        config.listenAddress = address;
    return OVLProxyServiceImpl::create(std::move(config));
}

// The receivers' HLS URL of a remote one, on the server running now.
std::function<std::string(const std::string&)> receiverHLSURLOf(const Built& built) {
    return [weak = weakOf(built)](const std::string& url) {
        auto b = weak.lock();
        auto server = b ? b->httpServer() : nullptr;
        return OVLSDKRoot::receiverHLSURL(server ? server->serverURL() : std::string(), url);
    };
}

std::shared_ptr<ChromecastController> makeCastController(const Built& built) {
    auto weak = weakOf(built);
    ChromecastController::Options options;
    options.connectionFactory = OCDeviceManagerConnection::factory({});
    options.clientPackageName = OVLVersionInfo::bundleIdentifier();
    options.httpServerURL = [weak]() -> std::optional<std::string> {
        auto b = weak.lock();
        auto server = b ? b->httpServer() : nullptr;
        if (!server || server->serverURL().empty()) return std::nullopt;
        return server->serverURL();
    };
    options.liveStreamToken = [weak] {
        auto b = weak.lock();
        auto server = b ? b->httpServer() : nullptr;
        return server ? server->liveStreamToken() : std::string();
    };
    options.registry = [weak] {
        auto b = weak.lock();
        return b ? b->registry.lock() : nullptr;
    };
    options.hlsProxyURL = receiverHLSURLOf(built);
    return ChromecastController::create(std::move(options));
}

std::shared_ptr<OVLUPnPServiceWrapper> makeUPnPServiceWrapper(const Built& built, const OVLFamilyFinders& finders) {
    auto& networking = OVLNetworking::instance();
    auto weak = weakOf(built);
    auto sdk = [weak] {
        auto b = weak.lock();
        return b ? b->sdk.lock() : nullptr;
    };
    OVLUPnPService::Config config;
    config.networkLoop = &networking.networkRunLoop();
    config.controlPoint.http = platform::HttpClient::shared();
    // Searches leave by the interface the SDK serves on.
    config.controlPoint.ssdp.interfaceAddress = networking.wifiIPAddress().value_or(std::string());
    config.mediaControllerHooks.rokuSupport = built->featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    config.mediaControllerHooks.fireTVSupport = built->featureSwitch(&FeatureProtocol::FIRETV_SUPPORT);
    config.mediaControllerHooks.registry = [weak] {
        auto b = weak.lock();
        return b ? b->registry.lock() : nullptr;
    };
    // Discovery feeds the Roku and DIAL finders.
    if (auto roku = finders.roku)
        config.mediaControllerHooks.addRokuDevice = [roku](const std::shared_ptr<OVLRendererDevice>& d) { roku->addRokuDevice(d); };
    if (auto dial = finders.dial)
        config.mediaControllerHooks.addDialDevice = [dial](const std::shared_ptr<OVLRendererDevice>& d) { dial->addDialDevice(d); };
    if (auto fireTV = finders.fireTV) {
        config.mediaControllerHooks.addFireTVDialDevice = [fireTV](const std::shared_ptr<OVLRendererDevice>& d) {
            fireTV->addFireTVDialDevice(d);
        };
        config.mediaControllerHooks.isFireTVDialDeviceUUID = [fireTV](const std::string& uuid) {
            return fireTV->isFireTVDialDeviceUUID(uuid);
        };
    }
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
    return OVLUPnPServiceWrapperImpl::create(std::move(config));
}

// The playback task reaches the server, the facade and the registry only through these hooks.
OVLPlaybackTask::Services playbackTaskServices(const Built& built) {
    auto weak = weakOf(built);
    OVLPlaybackTask::Services services;
    services.httpServerURL = [weak] {
        auto b = weak.lock();
        auto server = b ? b->httpServer() : nullptr;
        return server ? server->serverURL() : std::string();
    };
    services.liveStreamToken = [weak] {
        auto b = weak.lock();
        auto server = b ? b->httpServer() : nullptr;
        return server ? server->liveStreamToken() : std::string();
    };
    services.doesSupportCMAF = [](const std::shared_ptr<OVLRendererDevice>& device) {
        return Orvanelle_DevicesAndMedia::doesSupportCMAF(device);
    };
    services.movieLogoMediaItem = [weak] {
        auto b = weak.lock();
        auto registry = b ? b->registry.lock() : nullptr;
        return registry ? registry->movieLogoMediaItem() : nullptr;
    };
    services.logoMediaItem = [weak] {
        auto b = weak.lock();
        auto registry = b ? b->registry.lock() : nullptr;
        return registry ? registry->logoMediaItem() : nullptr;
    };
    services.proxyService = [weak] {
        auto b = weak.lock();
        return b ? b->relay.lock() : nullptr;
    };
    return services;
}

// What every renderer the registry makes is handed: it reaches the facade, the delegate, the
// relay and the playback tasks' services only through these.
OVLMediaRenderer::Services rendererServices(const Built& built, const OVLFamilyFinders& finders,
                                            std::shared_ptr<ChromecastController> cast) {
    auto weak = weakOf(built);
    OVLMediaRenderer::Services services;
    services.finders = finders;
    services.chromecastController = std::move(cast);
    services.chromecastSupport = built->featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    services.rokuSupport = built->featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    services.samsungNativeSupport = built->featureSwitch(&FeatureProtocol::SAMSUNGNATIVE_SUPPORT);
    services.copyState = [](int32_t state) { Orvanelle_DevicesAndMedia::sharedInstance().copyState(state); };
    services.closeAllConnectionsFromHost = [weak](const std::string& host) {
        auto b = weak.lock();
        if (auto relay = b ? b->relay.lock() : nullptr) relay->closeAllConnectionsFromHost(host);
    };
    services.playbackFailedWithError = [weak](int32_t code) {
        auto b = weak.lock();
        auto delegate = b ? b->delegate() : nullptr;
        return delegate && delegate->playbackFailedWithError(code);
    };
    services.updateTransportStatus = [weak](int32_t status) {
        auto b = weak.lock();
        auto delegate = b ? b->delegate() : nullptr;
        return delegate && delegate->updateTransportStatus(status);
    };
    services.alertDelegate = [weak]() -> std::shared_ptr<OVLSDKAlertDelegate> {
        auto b = weak.lock();
        return b ? b->delegate() : nullptr;
    };
    // The test host is the receiver-test tool, known by its program name.
    services.isTestHost = [] { return std::string_view(program_invocation_short_name) == "orvanelle-testhost"; };
    services.registry = [weak] {
        auto b = weak.lock();
        return b ? b->registry.lock() : nullptr;
    };
    services.makePlaybackTask = OVLPlaybackTask::maker(playbackTaskServices(built));
    return services;
}

std::shared_ptr<OVLMediaControllerWrapper> makeRegistry(const Built& built,
                                                        std::shared_ptr<OVLMediaController> mediaController,
                                                        const OVLFamilyFinders& finders,
                                                        std::shared_ptr<ChromecastController> cast) {
    OVLMediaControllerWrapper::Services services;
    services.samsungNativeSupport = built->featureSwitch(&FeatureProtocol::SAMSUNGNATIVE_SUPPORT);
    services.lgNativeSupport = built->featureSwitch(&FeatureProtocol::LGNATIVE_SUPPORT);
    services.fireTVSupport = built->featureSwitch(&FeatureProtocol::FIRETV_SUPPORT);
    services.zuzSupport = built->featureSwitch(&FeatureProtocol::ZUZ_SUPPORT);
    services.rokuSupport = built->featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    services.chromecastSupport = built->featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    services.finders = finders;
    services.chromecastController = cast;
    std::weak_ptr<OVLMediaController> upnp = mediaController;
    services.makeRenderer = [upnp, renderers = rendererServices(built, finders, cast)](
                                const std::shared_ptr<OVLRendererDevice>& device,
                                std::shared_ptr<UPnPDeviceData> deviceData) -> std::shared_ptr<OVLMediaRenderer> {
        return OVLMediaRenderer::initWithRendererDevice(device, upnp.lock(), std::move(deviceData), renderers);
    };
    services.findDeviceData = [upnp](const std::string& uuid) -> std::shared_ptr<UPnPDeviceData> {
        auto controller = upnp.lock();
        return controller ? controller->FindDeviceData(uuid) : nullptr;
    };
    services.forgetUPnPDeviceWithUUID = [upnp](const std::string& uuid) {
        if (auto controller = upnp.lock()) controller->RemoveDeviceWithUUID(uuid);
    };
    services.forgetAllRenderers = [upnp] {
        if (auto controller = upnp.lock()) controller->ForgetAllRenderers();
    };
    services.onMediaControllerQueue = [upnp](std::function<void()> work) {
        if (auto controller = upnp.lock()) controller->queue().post(std::move(work));
        else work();
    };
    auto weak = weakOf(built);
    auto upnpService = [weak] {
        auto b = weak.lock();
        return b ? b->upnp.lock() : nullptr;
    };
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

// The SDK's state, made after the capabilities database's hooks: its creation may seed it.
OrvanellePrivate& makeSDK() {
    OrvanellePrivate::CapabilitiesHooks hooks;
    hooks.setDevicesListFromBuiltInData = [] {
        OVLRendererCapabilitiesManager::defaultManager().setDevicesListFromData(OVLEmbeddedCapabilitiesData());
    };
    hooks.setDefaultDevicesList = [] {
        auto& manager = OVLRendererCapabilitiesManager::defaultManager();
        manager.setHttpClient(platform::HttpClient::shared());
        manager.setDefaultDevicesList();
    };
    OrvanellePrivate::setCapabilitiesHooks(std::move(hooks));
    return OrvanellePrivate::sharedInstance();
}

// An endpoint setting: https, or plain http to this machine (tests); otherwise off.
std::string endpointSetting(const char* key) {
    std::string url = platform::UserDefaults::standard().stringForKey(key).value_or("");
    if (url.empty() || url.rfind("https://", 0) == 0 || url.rfind("http://127.0.0.1", 0) == 0) return url;
    OVLLogMessage(nullptr, fmt::format("{} is not an https address; the service stays off", key));
    return {};
}

std::shared_ptr<OVLMediaControllerWrapper> registryOf(const std::weak_ptr<const OVLSDKRoot::Built>& weak) {
    auto b = weak.lock();
    return b ? b->registry.lock() : nullptr;
}

// The app information the LG app and a Fire TV app are sent: the published sender details
// and the test scenario.
std::function<platform::ValueDictionary()> appInformationOf(const Built& built) {
    return [info = built->receiverAppInfo] {
        const auto now = info->get();
        return platform::ValueDictionary{
            {"deviceType", now.deviceType},
            {"orientation", now.orientation},
            {"ABTestScenario", platform::UserDefaults::standard().integerForKey("ABTestScenario")}};
    };
}

// The websocket server the receiver apps connect back to, shared by the families that use it.
std::shared_ptr<WSServer> receiverAppServer(const Built& built) {
    std::lock_guard lock(built->wsServerMutex);
    if (built->wsServer) return built->wsServer;
    auto& networking = OVLNetworking::instance();
    auto weak = weakOf(built);
    WSServer::Config server;
    server.ioContext = &networking.networkRunLoop().ioContext();
    server.wifiIPAddress = [&networking] { return networking.wifiIPAddress(); };
    server.currentDevice = [weak]() -> std::shared_ptr<OVLRendererDevice> {
        auto r = registryOf(weak);
        return r ? r->currentDevice() : nullptr;
    };
    server.routeWithoutCurrent = [weak](const std::string& uuid, const std::string& peer,
                                        const platform::ValueDictionary& message) {
        auto b = weak.lock();
        if (auto lg = std::dynamic_pointer_cast<LGTVWSFinderImpl>(b ? b->lgFinder.lock() : nullptr))
            lg->routeMessage(uuid, peer, message);
    };
    auto fireTV = [weak] {
        auto b = weak.lock();
        return b ? b->fireTV.lock() : nullptr;
    };
    server.fireTVDeviceWithUUID = [fireTV](const std::string& uuid) -> std::shared_ptr<OVLRendererDevice> {
        auto f = fireTV();
        return f ? f->deviceWithUUID(uuid) : nullptr;
    };
    server.fireTVDeviceWithHost = [fireTV](const std::string& host) -> std::shared_ptr<OVLRendererDevice> {
        auto f = fireTV();
        return f ? f->deviceWithHost(host) : nullptr;
    };
    server.appInformation = appInformationOf(built);
    portRangeFromEnvironment("ORVANELLE_WS_PORTS", server.minPort, server.maxPort);
    built->wsServer = WSServer::create(std::move(server));
    return built->wsServer;
}

// The Samsung receiver-app family.
std::shared_ptr<SAMSUNGWSFinder> makeSamsungFinder(const Built& built) {
    auto weak = weakOf(built);
    auto current = [weak]() -> std::shared_ptr<OVLRendererDevice> {
        auto r = registryOf(weak);
        return r ? r->currentDevice() : nullptr;
    };
    SAMSUNGWSFinderImpl::Config config;
    auto& device = config.device;
    device.http = platform::HttpClient::shared();
    device.server = receiverAppServer(built);
    device.senderDirectoryURL = endpointSetting("receiverAppDirectoryURL");
    device.appId = built->features->SamsungNativeID();
    device.appIdWAS = built->features->SamsungNativeIDWAS();
    device.httpServerURL = [weak] {
        auto b = weak.lock();
        auto http = b ? b->httpServer() : nullptr;
        return http ? http->serverURL() : std::string();
    };
    device.liveStreamToken = [weak] {
        auto b = weak.lock();
        auto http = b ? b->httpServer() : nullptr;
        return http ? http->liveStreamToken() : std::string();
    };
    device.receiverAppInfo = built->receiverAppInfo;
    device.currentDevice = current;
    device.unsetCurrentDevice = [weak] {
        if (auto r = registryOf(weak)) r->unsetCurrentDevice(true);
    };
    device.ownAddresses = [] { return platform::ownAddresses(platform::NetworkFacts::system()); };
    device.addMediaRenderer = [weak](const std::shared_ptr<OVLRendererDevice>& record) {
        platform::RunLoop::main().postAndWait([&] {
            if (auto r = registryOf(weak)) r->addMediaRenderer(record);
        });
    };
    config.supportListURL = endpointSetting("samsungSupportListURL");
    config.getExtension = [weak] {
        auto b = weak.lock();
        auto sdk = b ? b->sdk.lock() : nullptr;
        return sdk && sdk->getExtension();
    };
    config.removeDeviceWithUUID = [weak](const std::string& uuid) {
        if (auto r = registryOf(weak)) r->removeDeviceWithUUID(uuid);
    };
    return SAMSUNGWSFinderImpl::create(std::move(config));
}

// LG TVs: our SSDP search, their control links and the registry. The service manager starts
// the search only while the features record switches LG on.
std::shared_ptr<LGTVWSFinder> makeLGFinder(const Built& built) {
    auto& network = OVLNetworking::instance().networkRunLoop();
    auto weak = weakOf(built);
    LGTVWSFinderImpl::Config config;
    config.loop = &platform::RunLoop::main();
    config.discovery.io = &network.ioContext();
    config.discovery.http = platform::HttpClient::shared();
    // One store file for the process, as the keychain it stands for.
    static platform::SecretStore secrets(platform::SecretStore::defaultFile());
    config.device.secrets = &secrets;
    config.device.receiverAppID = built->features->LGNativeID();
    config.device.applicationName = "Orvanelle";
    config.device.makeSocket = [&network](const std::string& host, uint16_t port,
                                          const std::optional<std::string>& pin,
                                          std::weak_ptr<LGSRWebSocketDelegate> delegate) {
        LGSRWebSocket::Config c;
        c.io = &network.ioContext();
        c.delegateLoop = &platform::RunLoop::main();
        c.host = host;
        c.port = port;
        c.pinnedKeySHA256 = pin;
        return LGSRWebSocket::create(c, std::move(delegate));
    };
    config.device.currentRendererHost = [weak]() -> std::optional<std::string> {
        auto registry = registryOf(weak);
        auto renderer = registry ? registry->currentMediaRenderer() : nullptr;
        auto device = renderer ? renderer->rendererDevice() : nullptr;
        return device ? device->host() : std::nullopt;
    };
    config.device.unsetCurrentDevice = [weak] {
        if (auto registry = registryOf(weak)) registry->unsetCurrentDevice(true);
    };
    config.device.addMediaRenderer = [weak](const std::shared_ptr<OVLRendererDevice>& device) {
        if (auto registry = registryOf(weak)) registry->addMediaRenderer(device);
    };
    if (auto server = receiverAppServer(built)) {
        std::weak_ptr<WSServer> weakServer = server;
        config.device.webSocketServerStarted = [weakServer] {
            auto s = weakServer.lock();
            return s && s->started();
        };
        config.device.webSocketServerAddress = [weakServer] {
            auto s = weakServer.lock();
            return s ? s->ipadress() : std::string();
        };
        config.device.webSocketServerPort = [weakServer] {
            auto s = weakServer.lock();
            return s ? static_cast<int>(s->port()) : 0;
        };
        config.device.sendToApp = [weakServer](const std::string& host, const std::string& text) {
            auto s = weakServer.lock();
            return s && s->send(host, text);
        };
        config.device.appConnectionEstablished = [weakServer] {
            auto s = weakServer.lock();
            return s && s->connectionEstablished();
        };
    }
    config.device.httpServerURL = [weak] {
        auto b = weak.lock();
        auto http = b ? b->httpServer() : nullptr;
        return http ? http->serverURL() : std::string();
    };
    config.device.liveStreamToken = [weak] {
        auto b = weak.lock();
        auto http = b ? b->httpServer() : nullptr;
        return http ? http->liveStreamToken() : std::string();
    };
    config.device.appInformation = appInformationOf(built);
    config.device.postProgress = [](const std::shared_ptr<LGTVWSDevice>& device, const platform::ValueDictionary& info) {
        platform::NotificationCenter::defaultCenter().post(
            "OVLLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia",
            std::static_pointer_cast<OVLRendererDevice>(device), info);
    };
    config.device.postDeviceState = [] { platform::NotificationCenter::defaultCenter().post("OVLDeviceStateNotification"); };
    config.device.noDataRestartMirroring = [](const std::shared_ptr<LGTVWSDevice>& device) {
        platform::NotificationCenter::defaultCenter().post("OVLLGTVNoDataRestartMirroring",
                                                           std::static_pointer_cast<OVLRendererDevice>(device));
    };
    config.removeDeviceWithUUID = [weak](const std::string& uuid) {
        if (auto registry = registryOf(weak)) registry->removeDeviceWithUUID(uuid);
    };
    config.currentDevice = [weak]() -> std::shared_ptr<OVLRendererDevice> {
        auto registry = registryOf(weak);
        return registry ? registry->currentDevice() : nullptr;
    };
    config.rendererDeviceWithHost = [weak](const std::string& host) -> std::shared_ptr<OVLRendererDevice> {
        auto registry = registryOf(weak);
        return registry ? registry->rendererDeviceWithHost(host) : nullptr;
    };
    config.supportListURL = endpointSetting("lgSupportListURL");
    config.makeCurrent = [weak](const std::string& uuid) {
        if (auto registry = registryOf(weak)) registry->setCurrentDeviceWithUUID(uuid, false);
    };
    return LGTVWSFinderImpl::create(std::move(config));
}

// Roku players: checked and driven over ECP and the channel's control socket.
std::shared_ptr<RokuFinder> makeRokuFinder(const Built& built) {
    auto weak = weakOf(built);
    RokuFinderImpl::Services s;
    s.device.http = platform::HttpClient::shared();
    s.device.ioContext = &OVLNetworking::instance().networkRunLoop().ioContext();
    s.device.rokuAppID = built->features->rokuAppID();
    s.device.hlsProxyURL = receiverHLSURLOf(built);
    s.device.userDefault = [info = built->receiverAppInfo](const std::string& key) -> std::optional<std::string> {
        const auto now = info->get();
        if (key == "deviceType") return now.deviceType;
        if (key == "orientation") return now.orientation;
        return std::nullopt;
    };
    s.device.ownAddresses = [] { return platform::ownAddresses(platform::NetworkFacts::system()); };
    s.addMediaRenderer = [weak](const auto& d) {
        if (auto r = registryOf(weak)) r->addMediaRenderer(d);
    };
    s.removeDeviceWithUUID = [weak](const std::string& u) {
        if (auto r = registryOf(weak)) r->removeDeviceWithUUID(u);
    };
    s.removeDeviceFromPlt = [weak](const auto& d) {
        if (auto r = registryOf(weak)) r->removeDeviceFromPlt(d);
    };
    s.isRelayDevice = [](const OVLRendererDevice& d) { return d.mrType() == OVLRendererKind::CloudRelay; };
    s.deviceDidBecomeActive = [weak](const std::string& uuid) {
        auto b = weak.lock();
        if (auto delegate = b ? b->delegate() : nullptr) delegate->rokuDeviceDidBecomeActive(uuid);
    };
    return RokuFinderImpl::create(std::move(s));
}

// DIAL devices: the finder keeps them and offers Fire TVs to the registry.
std::shared_ptr<DialFinder> makeDialFinder(const Built& built) {
    auto weak = weakOf(built);
    DialFinder::Services s;
    s.addMediaRenderer = [weak](const auto& d) {
        if (auto r = registryOf(weak)) r->addMediaRenderer(d);
    };
    s.removeDeviceWithUUID = [weak](const std::string& u) {
        if (auto r = registryOf(weak)) r->removeDeviceWithUUID(u);
    };
    s.dialAppName = [features = built->features] { return features->FireTVDialID(); };
    return DialFinder::create(std::move(s));
}

// Fire TVs: DIAL records, the receiver app's renderer and relay players, merged by name; the
// app is launched over DIAL and driven through the receiver-app websocket server.
std::shared_ptr<FireTVFinder> makeFireTVFinder(const Built& built) {
    auto weak = weakOf(built);
    FireTVFinderImpl::Services s;
    auto& device = s.device;
    device.http = platform::HttpClient::shared();
    device.server = receiverAppServer(built);
    device.dialAppName = built->features->FireTVDialID();
    device.senderDirectoryURL = endpointSetting("receiverAppDirectoryURL");
    device.fireTVID = built->features->FireTVID();
    device.fireTVSupport = built->featureSwitch(&FeatureProtocol::FIRETV_SUPPORT);
    device.addMediaRenderer = [weak](const std::shared_ptr<OVLRendererDevice>& d) {
        if (auto r = registryOf(weak)) r->addMediaRenderer(d);
    };
    device.unsetCurrentDeviceIfCurrent = [weak](const std::shared_ptr<OVLRendererDevice>& d) {
        auto r = registryOf(weak);
        if (r && r->currentDevice() == d) r->unsetCurrentDevice(true);
    };
    device.setUserDefaultBool = [](const std::string& key, bool value) {
        platform::UserDefaults::standard().setBool(key, value);
    };
    device.isOnOwnSubnet = [](const std::string& host) {
        std::vector<ZUZDevice::Subnet> subnets;
        for (const auto& i : platform::NetworkFacts::system().interfaces().value_or(std::vector<platform::NetworkInterface>{}))
            subnets.push_back({i.address, i.netmask});
        return ZUZDevice::isPrivateOnSubnets(host, subnets);
    };
    s.removeDeviceWithUUID = [weak](const std::string& u) {
        if (auto r = registryOf(weak)) r->removeDeviceWithUUID(u);
    };
    return FireTVFinderImpl::create(std::move(s));
}

// The cloud relay client: its settings, its queues and the services it hands players to. The
// LG and Fire TV finders, made before it, take the relay's players of their kind.
std::shared_ptr<ZUZFinder> makeZUZFinder(const Built& built, std::weak_ptr<LGTVWSFinder> lgFinder,
                                         std::weak_ptr<FireTVFinder> fireTVFinder) {
    static platform::SerialQueue relayQueue("queue_identifier");
    static platform::SerialQueue pullQueue("ZUZMediaPumpQueue");
    auto weak = weakOf(built);
    auto& defaults = platform::UserDefaults::standard();
    ZUZFinderImpl::Config config;
    config.endpoint = defaults.stringForKey(ZUZFinderImpl::kEndpointKey).value_or("");
    config.extraCAFile = defaults.stringForKey(ZUZFinderImpl::kCAFileKey).value_or("");
    {
        auto sdk = built->sdk.lock();
        config.isExtension = sdk && sdk->getExtension();
    }
    config.sessionStore = platform::Paths::dataDir() / "relay-sessions.json";
    ZUZFinderImpl::Services services;
    services.relayQueue = &relayQueue;
    auto* io = &OVLNetworking::instance().networkRunLoop().ioContext();
    services.linkFactory = [io, url = config.endpoint, ca = config.extraCAFile](ZUZRelayLink::Listener listener) {
        return ZUZRelaySocket::create({io, url, ca}, std::move(listener));
    };
    services.onMain = [](std::function<void()> work) { platform::RunLoop::main().post(std::move(work)); };
    services.addMediaRenderer = [weak](const std::shared_ptr<OVLRendererDevice>& device) {
        if (auto registry = registryOf(weak)) registry->addMediaRenderer(device);
    };
    services.removeDeviceWithUUID = [weak](const std::string& uuid) {
        if (auto registry = registryOf(weak)) registry->removeDeviceWithUUID(uuid);
    };
    services.addLGDevice = [lgFinder](const std::shared_ptr<ZUZDevice>& device) {
        if (auto lg = lgFinder.lock()) lg->addDeviceFromZUZ(device);
    };
    services.addFireTVDevice = [fireTVFinder](const std::shared_ptr<ZUZDevice>& device) {
        if (auto fireTV = fireTVFinder.lock()) fireTV->addDeviceFromZUZ(device);
    };
    services.device.notifications = &platform::NotificationCenter::defaultCenter();
    services.device.pump.timerLoop = &relayQueue;
    services.device.pump.pullLoop = &pullQueue;
    services.device.pump.delegate = [weak]() -> std::shared_ptr<OVLStreamingDelegate> {
        auto b = weak.lock();
        return b ? b->delegate() : nullptr;
    };
    services.device.isOnOwnSubnet = [](const std::string& host) {
        std::vector<ZUZDevice::Subnet> subnets;
        for (const auto& i : platform::NetworkFacts::system().interfaces().value_or(std::vector<platform::NetworkInterface>{}))
            subnets.push_back({i.address, i.netmask});
        return ZUZDevice::isPrivateOnSubnets(host, subnets);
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

std::string OVLSDKRoot::receiverHLSURL(const std::string& serverURL, const std::string& url) {
    auto local = HLSm3u8Proxy::encodeToLocalURL(serverURL, url, true);
    return local.empty() ? url : local;
}

std::shared_ptr<OVLReceiverHeaderRules> OVLSDKRoot::makeReceiverHeaderRules(
    std::function<std::shared_ptr<OVLMediaControllerWrapper>()> registry) {
    return std::make_shared<OVLRegistryHeaderRules>(
        std::move(registry),
        []() -> OVLRendererCapabilitiesManager& { return OVLRendererCapabilitiesManager::defaultManager(); });
}

OVLSDKRoot::OVLSDKRoot(Options options)
    : features_(options.features ? std::move(options.features) : std::make_shared<Features>()),
      sdk_(makeSDK()) {
    auto built = std::make_shared<Built>();
    built->self_ = built;
    built->sdk = sdk_.weak_from_this();
    built->features = features_;
    built->receiverAppInfo =
        options.receiverAppInfo ? options.receiverAppInfo : std::make_shared<ReceiverAppInfoSource>();
    built_ = built;

    // The network thread exists before any service does.
    OVLNetworking::instance();
    cast_ = makeCastController(built_);
    const auto& f = *features_;
    // The SDK's own families, unless the caller brings its own.
    auto make = options.families;
    if (!make.samsung) make.samsung = [built] { return makeSamsungFinder(built); };
    if (!make.lg) make.lg = [built] { return makeLGFinder(built); };
    if (!make.roku) make.roku = [built] { return makeRokuFinder(built); };
    if (!make.fireTV) make.fireTV = [built] { return makeFireTVFinder(built); };
    if (!make.zuz) make.zuz = [this, built] { return makeZUZFinder(built, finders_.lg, finders_.fireTV); };
    finders_.samsung = familyFinder(f.SAMSUNGNATIVE_SUPPORT(), make.samsung);
    // Relay players are handed to the LG and Fire TV finders whatever those families' switches
    // say; the switches still gate their discovery and the registry's checks.
    finders_.lg = familyFinder(f.LGNATIVE_SUPPORT() || f.ZUZ_SUPPORT(), make.lg);
    built->lgFinder = finders_.lg;
    finders_.fireTV = familyFinder(f.FIRETV_SUPPORT() || f.ZUZ_SUPPORT(), make.fireTV);
    built->fireTV = std::dynamic_pointer_cast<FireTVFinderImpl>(finders_.fireTV);
    finders_.roku = familyFinder(f.ROKU_SUPPORT(), make.roku);
    finders_.zuz = familyFinder(f.ZUZ_SUPPORT(), make.zuz);
    finders_.dial = makeDialFinder(built_);

    relay_ = makeProxyService();
    built->relay = relay_;
    upnp_ = makeUPnPServiceWrapper(built_, finders_);
    built->upnp = upnp_;
    registry_ = makeRegistry(built_, upnp_ ? upnp_->mediaController() : nullptr, finders_, cast_);
    built->registry = registry_;
    OVLRendererCapabilitiesManager::defaultManager().setRegistryLink(registry_);

    OVLServiceManager::Services services;
    services.makeHTTPServer = [weak = weakOf(built_)]() -> std::shared_ptr<OVLHTTPServerInterface> {
        auto b = weak.lock();
        return b ? makeHTTPServer(b) : nullptr;
    };
    services.upnp = upnp_;
    services.registry = registry_;
    services.relay = relay_;
    services.chromecastController = cast_;
    services.finders = finders_;
    services.features = [weak = weakOf(built_)] {
        auto b = weak.lock();
        return b ? b->startedFeatures() : nullptr;
    };
    manager_ = OVLServiceManager::create(std::move(services));
    built->manager = manager_;

    // The facade's class methods answer with what was built here.
    OVLServiceManager::setDefaultManager(manager_);
    ChromecastController::setSharedInstanceProvider([cast = cast_] { return cast; });
    SAMSUNGWSFinder::setOnlyInstanceProvider([f = finders_.samsung] { return f; });
    LGTVWSFinder::setOnlyInstanceProvider([f = finders_.lg] { return f; });
    FireTVFinder::setOnlyInstanceProvider([f = finders_.fireTV] { return f; });
    RokuFinder::setOnlyInstanceProvider([f = finders_.roku] { return f; });
    ZUZFinder::setOnlyInstanceProvider([f = finders_.zuz] { return f; });
}

OVLSDKRoot::~OVLSDKRoot() {
    OVLRendererCapabilitiesManager::defaultManager().setRegistryLink({});
    ZUZFinder::setOnlyInstanceProvider(nullptr);
    RokuFinder::setOnlyInstanceProvider(nullptr);
    FireTVFinder::setOnlyInstanceProvider(nullptr);
    LGTVWSFinder::setOnlyInstanceProvider(nullptr);
    SAMSUNGWSFinder::setOnlyInstanceProvider(nullptr);
    ChromecastController::setSharedInstanceProvider(nullptr);
    OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
    OVLServiceManager::setDefaultManager(nullptr);
    if (manager_) manager_->stop();
}

}  // namespace orv
