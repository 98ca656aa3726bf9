#include "app/engine/ApplicationRoot.h"

#include "OVLSDK/Features.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/DMRManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/SDKDevicesAndMedia.h"
#include "app/pipeline/MediaConverter.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {

ApplicationRoot::ApplicationRoot(platform::RunLoop& mainLoop, Options options)
    : mainLoop_(mainLoop),
      features_(options.features ? std::move(options.features) : std::make_shared<Features>()),
      http_(options.edges.http ? options.edges.http : platform::HttpClient::shared()) {
    // The sender's details as the settings give them; the engine adds the picture's ratio.
    auto& defaults = options.edges.settings ? *options.edges.settings : platform::UserDefaults::standard();
    ReceiverAppInfo info;
    info.deviceType = defaults.stringForKey("deviceType").value_or(info.deviceType);
    info.orientation = defaults.stringForKey("orientation").value_or(info.orientation);
    receiverAppInfo_ = std::make_shared<ReceiverAppInfoSource>(info);
    OVLSDKRoot::Options sdkOptions;
    sdkOptions.edges = std::move(options.edges);
    sdkOptions.edges.mainLoop = &mainLoop_;
    sdkOptions.edges.http = http_;
    sdkOptions.features = features_;
    sdkOptions.receiverAppInfo = receiverAppInfo_;
    sdkOptions.families = std::move(options.families);
    auto* notifications = sdkOptions.edges.notifications;
    auto* settings = sdkOptions.edges.settings;
    sdk_ = std::make_unique<OVLSDKRoot>(std::move(sdkOptions));
    OVLSDKRoot& sdk = *sdk_;

    // The engine asks the receiver manager, which is made after it (the manager starts the
    // SDK with the engine as delegate): until then there is no receiver.
    auto receivers = std::make_shared<std::weak_ptr<DMRManager>>();
    MirroringEngine::Dependencies engineDeps;
    engineDeps.mainLoop = &mainLoop_;
    engineDeps.receiverAppInfo = receiverAppInfo_;
    engineDeps.notificationCenter = notifications;
    engineDeps.userDefaults = settings;
    engineDeps.makePipeline = std::move(options.makePipeline);
    engineDeps.currentDevice = [receivers]() -> std::shared_ptr<OVLRendererDevice> {
        auto manager = receivers->lock();
        return manager ? manager->currentDevice() : nullptr;
    };
    engineDeps.currentDeviceAlias = [receivers] {
        auto manager = receivers->lock();
        return manager ? manager->currentDeviceAlias() : std::string(DMRManager::kDefaultAlias);
    };
    engineDeps.isCurrentDeviceCMAF = [receivers] {
        auto manager = receivers->lock();
        return manager && manager->isCurrentDeviceCMAF();
    };
    engine_ = MirroringEngine::create(std::move(engineDeps));
    MirroringEngine::setSharedInstance(engine_);

    DMRManager::Dependencies managerDeps;
    managerDeps.devicesAndMedia = std::make_shared<SDKDevicesAndMedia>();
    managerDeps.mirroringEngine = engine_;
    managerDeps.mainLoop = &mainLoop_;
    managerDeps.userDefaults = settings;
    managerDeps.features = features_;
    managerDeps.mirroringTargets = std::move(options.mirroringTargets);
    // The SDK this root built, not the facade's.
    managerDeps.setExtension = [&sdk](bool extension) { sdk.sdk().setExtension(extension); };
    managerDeps.startWithDelegate = [&sdk](std::shared_ptr<OrvanelleDelegate> delegate,
                                           std::shared_ptr<FeatureProtocol> features) {
        sdk.start(std::move(delegate), std::move(features));
    };
    receivers_ = DMRManager::create(std::move(managerDeps));
    *receivers = receivers_;
    DMRManager::setSharedInstance(receivers_);
    MediaConverter::sharedInstance().setReceivers(receivers_);
}

ApplicationRoot::~ApplicationRoot() {
    DMRManager::setSharedInstance(nullptr);
    MirroringEngine::setSharedInstance(nullptr);
}

void ApplicationRoot::start() { receivers_->start(); }

}  // namespace orv
