/*
 * Static facade of the SDK: every call fetches the current root's SDK state and forwards to it, or
 * does nothing and returns an empty value (empty string, NotStarted, null) when the root has none.
 * The state is looked up anew on each call and held by shared_ptr for that call only.
 */
#include "OVLSDK/Orvanelle.h"

#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/OrvanellePrivate.h"

namespace orv {

namespace {
// The current root's SDK state; null without a root, when every call does nothing.
std::shared_ptr<OrvanellePrivate> sdk() { return OVLSDKRoot::current().sdk; }
}  // namespace

void Orvanelle::startWithDelegate(std::shared_ptr<OrvanelleDelegate> delegate,
                                  std::shared_ptr<FeatureProtocol> features) {
    if (auto s = sdk()) s->startWithDelegate(std::move(delegate), std::move(features));
}

// Forwards to the startWithDelegate overload that takes the document root between the delegate and
// the features.
void Orvanelle::startWithDocumentRoot(std::string documentRoot, std::shared_ptr<OrvanelleDelegate> delegate,
                                      std::shared_ptr<FeatureProtocol> features) {
    if (auto s = sdk()) s->startWithDelegate(std::move(delegate), std::move(documentRoot), std::move(features));
}

// Each named start variant forwards to its own method on the SDK state, which stores the extra
// value before starting.
void Orvanelle::startWithDelegateAndAppName(std::shared_ptr<OrvanelleDelegate> delegate, std::string appName,
                                            std::shared_ptr<FeatureProtocol> features) {
    if (auto s = sdk()) s->startWithDelegateAndName(std::move(delegate), std::move(appName), std::move(features));
}

void Orvanelle::startWithDelegateChromecastAppID(std::shared_ptr<OrvanelleDelegate> delegate,
                                                 std::string appID,
                                                 std::shared_ptr<FeatureProtocol> features) {
    if (auto s = sdk())
        s->startWithDelegateChromecastAppID(std::move(delegate), std::move(appID), std::move(features));
}

void Orvanelle::startWithDelegateRokuChannelID(std::shared_ptr<OrvanelleDelegate> delegate,
                                               std::string channelID,
                                               std::shared_ptr<FeatureProtocol> features) {
    if (auto s = sdk())
        s->startWithDelegateRokuChannelID(std::move(delegate), std::move(channelID), std::move(features));
}

std::string Orvanelle::HttpServerURL() {
    auto s = sdk();
    return s ? s->httpServerUrl() : std::string();
}
// Without an SDK state this reports NotStarted, the same value as an SDK that has not begun.
OVLSDKStatus Orvanelle::status() {
    auto s = sdk();
    return s ? s->status() : OVLSDKStatus::NotStarted;
}
std::shared_ptr<OrvanelleDelegate> Orvanelle::delegate() {
    auto s = sdk();
    return s ? s->delegate() : nullptr;
}
std::shared_ptr<FeatureProtocol> Orvanelle::features() {
    auto s = sdk();
    return s ? s->features() : nullptr;
}
// Needs no root: the version comes from OVLVersionInfo, so it answers even before any SDK state
// exists.
std::string Orvanelle::SDKVersion() { return OVLVersionInfo::sdkVersion(); }
void Orvanelle::reloadDevices() {
    if (auto s = sdk()) s->reloadDevices();
}
void Orvanelle::loadDevices() {
    if (auto s = sdk()) s->loadDevices();
}
void Orvanelle::refreshServices() {
    if (auto s = sdk()) s->refreshServices();
}
void Orvanelle::enterBackground() {
    if (auto s = sdk()) s->enterBackground();
}
void Orvanelle::setExtension(bool extension) {
    if (auto s = sdk()) s->setExtension(extension);
}
// std::nullopt is passed on unchanged.
void Orvanelle::setPreferredDeviceUUID(std::optional<std::string> uuid) {
    if (auto s = sdk()) s->setPreferredDeviceUUID(std::move(uuid));
}
// The session ID is forwarded by reference, and nothing is done without an SDK state.
void Orvanelle::connectToZUZSession(const std::string& sessionID) {
    if (auto s = sdk()) s->connectToZUZSession(sessionID);
}

}  // namespace orv
