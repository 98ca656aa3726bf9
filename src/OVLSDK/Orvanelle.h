#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLSDK/OVLSDKStatus.h"

namespace orv {

class FeatureProtocol;
class OrvanelleDelegate;

// The SDK's front door: the application starts the SDK once through it and asks it for the
// SDK's status, delegate, features record and HTTP server URL. Everything forwards to
// the current root's OrvanellePrivate; without a root a call does nothing and answers
// "not started", null or empty.
class Orvanelle {
public:
    Orvanelle() = delete;

    static void startWithDelegate(std::shared_ptr<OrvanelleDelegate> delegate,
                                  std::shared_ptr<FeatureProtocol> features);
    static void startWithDocumentRoot(std::string documentRoot, std::shared_ptr<OrvanelleDelegate> delegate,
                                      std::shared_ptr<FeatureProtocol> features);
    static void startWithDelegateAndAppName(std::shared_ptr<OrvanelleDelegate> delegate, std::string appName,
                                            std::shared_ptr<FeatureProtocol> features);
    static void startWithDelegateChromecastAppID(std::shared_ptr<OrvanelleDelegate> delegate,
                                                 std::string appID,
                                                 std::shared_ptr<FeatureProtocol> features);
    static void startWithDelegateRokuChannelID(std::shared_ptr<OrvanelleDelegate> delegate,
                                               std::string channelID,
                                               std::shared_ptr<FeatureProtocol> features);

    // Empty while no HTTP server runs.
    static std::string HttpServerURL();
    static OVLSDKStatus status();
    static std::shared_ptr<OrvanelleDelegate> delegate();
    static std::shared_ptr<FeatureProtocol> features();
    static std::string SDKVersion();

    // The registry drops every UPnP renderer and searches again.
    static void reloadDevices();
    // A new UPnP search.
    static void loadDevices();
    // Health check of the HTTP server, then a new UPnP search.
    static void refreshServices();
    // Stops UPnP searching.
    static void enterBackground();

    static void setExtension(bool extension);
    static void setPreferredDeviceUUID(std::optional<std::string> uuid);
    // Joins a cloud-relay session when the features record has the relay on.
    static void connectToZUZSession(const std::string& sessionID);
};

}  // namespace orv
