#pragma once

#include <memory>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"

namespace orv {

class DMRManager;
class FeatureProtocol;
class MirroringEngine;
class OVLSDKRoot;
class SDKDevicesAndMedia;

namespace platform {
class HttpClient;
class RunLoop;
}  // namespace platform

// The one place the application is assembled. Its constructor builds, in order, the SDK's
// services, the mirroring engine (the SDK's delegate) and the receiver manager, and hands
// each its collaborators; start() starts the SDK. The user interface is built by main()
// on top, from engine() and receiverManager().
class ApplicationRoot {
public:
    explicit ApplicationRoot(platform::RunLoop& mainLoop);
    ~ApplicationRoot();
    ApplicationRoot(const ApplicationRoot&) = delete;
    ApplicationRoot& operator=(const ApplicationRoot&) = delete;

    // Starts the SDK with the engine as its delegate and fills the receiver lists. Once.
    void start();

    const std::shared_ptr<FeatureProtocol>& features() const { return features_; }
    const std::shared_ptr<MirroringEngine>& engine() const { return engine_; }
    const std::shared_ptr<DMRManager>& receiverManager() const { return receivers_; }
    const std::shared_ptr<platform::HttpClient>& httpClient() const { return http_; }
    OVLSDKRoot& sdk() const { return *sdk_; }

private:
    platform::RunLoop& mainLoop_;
    std::shared_ptr<FeatureProtocol> features_;
    std::shared_ptr<platform::HttpClient> http_;
    std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo_;
    std::unique_ptr<OVLSDKRoot> sdk_;
    std::shared_ptr<MirroringEngine> engine_;
    std::shared_ptr<DMRManager> receivers_;
};

}  // namespace orv
