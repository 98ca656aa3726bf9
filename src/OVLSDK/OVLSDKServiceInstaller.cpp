#include "OVLSDK/OVLSDKServiceInstaller.h"

#include "OVLSDK/FeatureProtocol.h"
#include "OVLCommon/OVLNetworking.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLDLNA/OVLHTTPServer.h"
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

}  // namespace

void OVLSDKServiceInstaller::installRealServices() {
    OVLHTTPServerInterface::setFactory(makeHTTPServer);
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
