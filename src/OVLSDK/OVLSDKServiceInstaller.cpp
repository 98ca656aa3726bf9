#include "OVLSDK/OVLSDKServiceInstaller.h"

#include "OVLSDK/FeatureProtocol.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCDeviceManagerConnection.h"
#include "OVLCommon/OVLVersionInfo.h"
#include "OVLDLNA/OVLHTTPServer.h"
#include "OVLDLNA/OVLMediaControllerWrapper.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"

namespace orv {

namespace {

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
    return OVLHTTPServer::create(std::move(config));
}

std::function<bool()> featureSwitch(bool (FeatureProtocol::*which)() const) {
    return [which] {
        auto features = OrvanellePrivate::sharedInstance().features();
        return features && (features.get()->*which)();
    };
}

std::shared_ptr<OVLMediaControllerWrapper> makeRegistry(std::shared_ptr<OVLMediaController> mediaController) {
    OVLMediaControllerWrapper::Services services;
    services.samsungNativeSupport = featureSwitch(&FeatureProtocol::SAMSUNGNATIVE_SUPPORT);
    services.lgNativeSupport = featureSwitch(&FeatureProtocol::LGNATIVE_SUPPORT);
    services.fireTVSupport = featureSwitch(&FeatureProtocol::FIRETV_SUPPORT);
    services.zuzSupport = featureSwitch(&FeatureProtocol::ZUZ_SUPPORT);
    services.rokuSupport = featureSwitch(&FeatureProtocol::ROKU_SUPPORT);
    services.chromecastSupport = featureSwitch(&FeatureProtocol::CHROMECAST_SUPPORT);
    return OVLMediaControllerWrapper::create(std::move(mediaController), std::move(services));
}

std::shared_ptr<ChromecastController> castController() {
    static std::mutex mutex;
    static std::shared_ptr<ChromecastController> controller;
    std::lock_guard lock(mutex);
    if (!controller) {
        ChromecastController::Options options;
        options.connectionFactory = OCDeviceManagerConnection::factory({});
        options.clientPackageName = OVLVersionInfo::bundleIdentifier();
        options.httpServerURL = []() -> std::optional<std::string> {
            auto server = OVLServiceManager::defaultManager().httpServer();
            if (!server || server->serverURL().empty()) return std::nullopt;
            return server->serverURL();
        };
        options.liveStreamToken = [] {
            auto server = std::dynamic_pointer_cast<OVLHTTPServer>(OVLServiceManager::defaultManager().httpServer());
            return server ? server->liveStreamToken() : std::string();
        };
        controller = ChromecastController::create(std::move(options));
    }
    return controller;
}

}  // namespace

void OVLSDKServiceInstaller::installRealServices() {
    ChromecastController::setSharedInstanceProvider(castController);
    OVLHTTPServerInterface::setFactory(makeHTTPServer);
    OVLMediaControllerWrapper::setFactory(makeRegistry);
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
}

}  // namespace orv
