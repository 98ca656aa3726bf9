#include "OVLSDK/Orvanelle.h"

#include "OVLSDK/OrvanellePrivate.h"

namespace orv {

namespace {
OrvanellePrivate& sdk() { return OrvanellePrivate::sharedInstance(); }
}  // namespace

void Orvanelle::startWithDelegate(std::shared_ptr<OrvanelleDelegate> delegate,
                                  std::shared_ptr<FeatureProtocol> features) {
    sdk().startWithDelegate(std::move(delegate), std::move(features));
}

void Orvanelle::startWithDocumentRoot(std::string documentRoot, std::shared_ptr<OrvanelleDelegate> delegate,
                                      std::shared_ptr<FeatureProtocol> features) {
    sdk().startWithDelegate(std::move(delegate), std::move(documentRoot), std::move(features));
}

void Orvanelle::startWithDelegateAndAppName(std::shared_ptr<OrvanelleDelegate> delegate, std::string appName,
                                            std::shared_ptr<FeatureProtocol> features) {
    sdk().startWithDelegateAndName(std::move(delegate), std::move(appName), std::move(features));
}

void Orvanelle::startWithDelegateChromecastAppID(std::shared_ptr<OrvanelleDelegate> delegate,
                                                 std::string appID,
                                                 std::shared_ptr<FeatureProtocol> features) {
    sdk().startWithDelegateChromecastAppID(std::move(delegate), std::move(appID), std::move(features));
}

void Orvanelle::startWithDelegateRokuChannelID(std::shared_ptr<OrvanelleDelegate> delegate,
                                               std::string channelID,
                                               std::shared_ptr<FeatureProtocol> features) {
    sdk().startWithDelegateRokuChannelID(std::move(delegate), std::move(channelID), std::move(features));
}

std::string Orvanelle::HttpServerURL() { return sdk().httpServerUrl(); }
OVLSDKStatus Orvanelle::status() { return sdk().status(); }
std::shared_ptr<OrvanelleDelegate> Orvanelle::delegate() { return sdk().delegate(); }
std::shared_ptr<FeatureProtocol> Orvanelle::features() { return sdk().features(); }
std::string Orvanelle::SDKVersion() { return sdk().SDKVersion(); }
void Orvanelle::reloadDevices() { sdk().reloadDevices(); }
void Orvanelle::loadDevices() { sdk().loadDevices(); }
void Orvanelle::refreshServices() { sdk().refreshServices(); }
void Orvanelle::enterBackground() { sdk().enterBackground(); }
void Orvanelle::setExtension(bool extension) { sdk().setExtension(extension); }
void Orvanelle::setPreferredDeviceUUID(std::optional<std::string> uuid) {
    sdk().setPreferredDeviceUUID(std::move(uuid));
}
void Orvanelle::connectToZUZSession(const std::string& sessionID) { sdk().connectToZUZSession(sessionID); }

}  // namespace orv
