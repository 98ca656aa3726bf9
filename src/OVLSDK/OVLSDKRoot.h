#pragma once

#include <functional>
#include <memory>
#include <string>

#include "OVLDLNA/Families/OVLFamilyFinders.h"
#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"

namespace orv {

class ChromecastController;
class FeatureProtocol;
class OVLMediaControllerWrapper;
class OVLProxyService;
class OVLReceiverHeaderRules;
class OVLServiceManager;
class OVLUPnPServiceWrapper;
class OrvanellePrivate;

// The SDK's part of the application's assembly. Built once, before the SDK starts: it makes,
// in order, the network thread, the Cast controller, the families' finders, the HTTP server
// (one per start) and the relay, UPnP discovery, the registry and the service manager, and
// hands each what it needs. The facade's class methods (`Orvanelle`, `defaultManager`,
// `sharedInstance`, `onlyInstance`) answer with what this built until it is destroyed.
class OVLSDKRoot {
public:
    // One maker per family; a family switched off in the features record, or without a
    // maker, has no finder.
    struct Families {
        std::function<std::shared_ptr<SAMSUNGWSFinder>()> samsung;
        std::function<std::shared_ptr<LGTVWSFinder>()> lg;
        std::function<std::shared_ptr<FireTVFinder>()> fireTV;
        std::function<std::shared_ptr<RokuFinder>()> roku;
        std::function<std::shared_ptr<ZUZFinder>()> zuz;
    };
    struct Options {
        // The switches the SDK starts with.
        std::shared_ptr<FeatureProtocol> features;
        Families families;
        // What the receiver apps are told, as the application publishes it; null: the defaults.
        std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo;
    };

    explicit OVLSDKRoot(Options options);
    ~OVLSDKRoot();
    OVLSDKRoot(const OVLSDKRoot&) = delete;
    OVLSDKRoot& operator=(const OVLSDKRoot&) = delete;

    OrvanellePrivate& sdk() const { return sdk_; }
    const std::shared_ptr<FeatureProtocol>& features() const { return features_; }
    const OVLFamilyFinders& finders() const { return finders_; }
    const std::shared_ptr<ChromecastController>& chromecastController() const { return cast_; }
    const std::shared_ptr<OVLServiceManager>& serviceManager() const { return manager_; }

    // The HTTP server's per-receiver header rules over `registry` and the shared
    // capabilities database.
    static std::shared_ptr<OVLReceiverHeaderRules> makeReceiverHeaderRules(
        std::function<std::shared_ptr<OVLMediaControllerWrapper>()> registry);

    // What a receiver is told to load for a remote HLS URL: the "/hlswrapper/" URL of it on
    // our server at `serverURL`, or the URL itself while the server does not run (empty).
    static std::string receiverHLSURL(const std::string& serverURL, const std::string& url);

    struct Built;

private:
    std::shared_ptr<const Built> built_;
    std::shared_ptr<FeatureProtocol> features_;
    OrvanellePrivate& sdk_;
    std::shared_ptr<ChromecastController> cast_;
    OVLFamilyFinders finders_;
    std::shared_ptr<OVLProxyService> relay_;
    std::shared_ptr<OVLUPnPServiceWrapper> upnp_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    std::shared_ptr<OVLServiceManager> manager_;
};

}  // namespace orv
