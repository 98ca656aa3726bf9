#include "OVLSDK/OVLSDKServiceInstaller.h"

#include "OVLSDK/FeatureProtocol.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLDLNA/OVLHTTPServer.h"
#include "OVLDLNA/OVLUPnPServiceWrapperImpl.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"

#include <cstdio>
#include <cstdlib>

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
    // Tests that run the real executable keep it on the loopback address and their own ports.
    if (const char* address = std::getenv("ORVANELLE_HTTP_ADDRESS"); address && *address)
        config.listenAddress = address;
    if (const char* ports = std::getenv("ORVANELLE_HTTP_PORTS")) {
        unsigned first = 0, last = 0;
        if (std::sscanf(ports, "%u-%u", &first, &last) == 2 && first <= last && last <= 65535) {
            config.firstPort = static_cast<uint16_t>(first);
            config.lastPort = static_cast<uint16_t>(last);
        }
    }
    return OVLHTTPServer::create(std::move(config));
}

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

}  // namespace

void OVLSDKServiceInstaller::installRealServices() {
    OVLHTTPServerInterface::setFactory(makeHTTPServer);
    OVLUPnPServiceWrapper::setFactory(makeUPnPServiceWrapper);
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
