#include "OVLSDK/OVLSDKServiceInstaller.h"

#include <errno.h>

#include <string_view>

#include "OVLSDK/FeatureProtocol.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLDLNA/OVLHTTPServer.h"
#include "OVLDLNA/OVLMediaRenderer.h"
#include "OVLDLNA/OVLProxyService.h"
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

// The renderers reach the facade, the delegate and the relay only through these hooks.
void installRendererServices() {
    OVLMediaRenderer::Services services;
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
    services.copyState = [](int32_t state) { Orvanelle_DevicesAndMedia::sharedInstance().copyState(state); };
    services.closeAllConnectionsFromHost = [](const std::string& host) {
        if (auto relay = OVLServiceManager::defaultManager().proxyService()) relay->closeAllConnectionsFromHost(host);
    };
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
    installRendererServices();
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
