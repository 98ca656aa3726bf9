/*
 * Builds the whole application graph in one constructor. It checks the required HTTP client and
 * settings, reads the sender details from settings, then creates the audio driver manager,
 * analytics tracker, media converter, SDK root, mirroring engine and receiver manager in that
 * order, each getting what was built before it. The engine and the receiver manager need each
 * other: the engine is made first and reaches the manager through a shared weak pointer that is
 * filled in once the manager exists. start() hands control to the receiver manager, and the
 * destructor releases the engine's pipeline.
 */
#include "app/engine/ApplicationRoot.h"

#include <stdexcept>

#include "OVLSDK/Features.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "app/engine/AnalyticsTracker.h"
#include "app/engine/AudioDriverManager.h"
#include "app/engine/DMRManager.h"
#include "app/engine/MirroringEngine.h"
#include "app/engine/MirroringSession.h"
#include "app/engine/SDKDevicesAndMedia.h"
#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/MediaConverter.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace orv {

// The member initialisers run before the body. features_ falls back to a new Features when
// options.features is null, so it is never null afterwards. http_ copies the edge's client so the
// checks below can throw before anything else is built.
ApplicationRoot::ApplicationRoot(platform::RunLoop& mainLoop, Options options)
    : mainLoop_(mainLoop),
      features_(options.features ? std::move(options.features) : std::make_shared<Features>()),
      http_(options.edges.http) {
    // Both checks throw before the audio driver manager or the SDK exist, so a failed construction
    // has touched neither the sound server nor the SDK.
    if (!http_) throw std::invalid_argument("the application root needs the process's HTTP client");
    if (!options.edges.settings) throw std::invalid_argument("the application root needs the process's settings");
    // The sender's details as the settings give them; the engine adds the picture's ratio.
    auto& defaults = *options.edges.settings;
    ReceiverAppInfo info;
    // value_or keeps the ReceiverAppInfo defaults for unset keys; abTestScenario instead takes
    // whatever integerForKey answers.
    info.deviceType = defaults.stringForKey(kDeviceTypeKey).value_or(info.deviceType);
    info.orientation = defaults.stringForKey(kOrientationKey).value_or(info.orientation);
    info.abTestScenario = defaults.integerForKey(kABTestScenarioKey);
    receiverAppInfo_ = std::make_shared<ReceiverAppInfoSource>(info);
    AudioDriverManager::Options driverOptions;
    driverOptions.httpClient = http_;
    driverOptions.defaults = &defaults;
    // Off, so the manager's constructor only loads and refreshes the driver list;
    // ApplicationHooks::startAudioDriverManager loads the sink at launch.
    driverOptions.installDriverWhenMissing = false;
    audioDrivers_ = std::make_shared<AudioDriverManager>(std::move(driverOptions));
    analytics_ = std::make_unique<AnalyticsTracker>();
    converter_ = std::make_unique<MediaConverter>();
    OVLSDKRoot::Options sdkOptions;
    // The edges are moved here, so options.edges must not be read afterwards; the main loop and
    // HTTP client are then overwritten with the root's own.
    sdkOptions.edges = std::move(options.edges);
    sdkOptions.edges.mainLoop = &mainLoop_;
    sdkOptions.edges.http = http_;
    sdkOptions.features = features_;
    sdkOptions.receiverAppInfo = receiverAppInfo_;
    sdkOptions.families = std::move(options.families);
    // These raw pointers are read out of sdkOptions now, because the next line moves sdkOptions
    // into the SDK root.
    auto* notifications = sdkOptions.edges.notifications;
    auto* settings = sdkOptions.edges.settings;
    sdk_ = std::make_unique<OVLSDKRoot>(std::move(sdkOptions));
    // The lambdas below that capture sdk or media by reference are only valid while sdk_ lives.
    OVLSDKRoot& sdk = *sdk_;
    Orvanelle_DevicesAndMedia& media = sdk.devicesAndMedia();

    // The engine asks the receiver manager, which is made after it (the manager starts the
    // SDK with the engine as delegate): until then there is no receiver.
    auto receivers = std::make_shared<std::weak_ptr<DMRManager>>();
    MirroringEngine::Dependencies engineDeps;
    engineDeps.mainLoop = &mainLoop_;
    engineDeps.receiverAppInfo = receiverAppInfo_;
    engineDeps.notificationCenter = notifications;
    engineDeps.userDefaults = settings;
    engineDeps.transportState = &media.transportStateObservable();
    engineDeps.trackPosition = &media.trackPositionObservable();
    engineDeps.qualityTier = &media.qualityTierObservable();
    engineDeps.deviceCount = &media.deviceCountObservable();
    engineDeps.duration = [&media] { return media.duration(); };
    // playMedia and stopMedia hold only a weak pointer to the media facade, so a call made after
    // the facade is gone does nothing.
    engineDeps.playMedia = [weak = media.weak_from_this()](const std::string& url, const MirroringEngine::Device& device) {
        if (auto m = weak.lock()) m->actions().playMediaFromExtension(url, device, false);
    };
    engineDeps.stopMedia = [weak = media.weak_from_this()](const MirroringEngine::Device& device) {
        if (auto m = weak.lock()) m->actions().stopMediaOnDevice(device);
    };
    engineDeps.maxCaptureResolutionForDisplay = CaptureEngine::maxCaptureResolutionForDisplay;
    engineDeps.isHardwareSuitableFor1080pStream = CaptureEngine::isHardwareSuitableFor1080pStream;
    engineDeps.makePipeline = std::move(options.makePipeline);
    // Without a factory, each session is a MirroringSession sharing the root's audio driver
    // manager, which the lambda keeps alive through its own shared_ptr.
    if (!engineDeps.makePipeline) {
        engineDeps.makePipeline = [drivers = audioDrivers_](const MirroringEngine::PipelineSetup& setup)
            -> std::shared_ptr<MirroringPipeline> {
            MirroringSession::Options sessionOptions;
            sessionOptions.audioDevices = drivers;
            return MirroringSession::create(setup, std::move(sessionOptions));
        };
    }
    // The receiver lambdas lock the shared weak pointer on every call. Until the manager is
    // assigned at the end of the constructor, or after it is gone, they answer null,
    // DMRManager::kDefaultAlias and false.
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
    // The engine must exist before the manager, because managerDeps.mirroringEngine takes it.
    engine_ = MirroringEngine::create(std::move(engineDeps));

    DMRManager::Dependencies managerDeps;
    managerDeps.devicesAndMedia = std::make_shared<SDKDevicesAndMedia>(media);
    managerDeps.mirroringEngine = engine_;
    managerDeps.receiverAppInfo = receiverAppInfo_;
    managerDeps.mainLoop = &mainLoop_;
    managerDeps.center = notifications;
    managerDeps.userDefaults = settings;
    managerDeps.features = features_;
    managerDeps.mirroringTargets = std::move(options.mirroringTargets);
    // The SDK this root built, not the facade's.
    managerDeps.setExtension = [&sdk](bool extension) { sdk.sdk().setExtension(extension); };
    // Starting the SDK is left to the receiver manager, so building the root starts nothing.
    managerDeps.startWithDelegate = [&sdk](std::shared_ptr<OrvanelleDelegate> delegate,
                                           std::shared_ptr<FeatureProtocol> features) {
        sdk.start(std::move(delegate), std::move(features));
    };
    // Assigning the weak pointer right after creation switches the engine's receiver lambdas from
    // their empty answers to the manager's.
    receivers_ = DMRManager::create(std::move(managerDeps));
    *receivers = receivers_;
    converter_->setReceivers(receivers_);
}

// After the body runs, members are destroyed in reverse declaration order: the receiver manager
// and engine handles are dropped before the SDK root. The audio driver manager, whose destructor
// waits for pending downloads, is dropped near the end.
ApplicationRoot::~ApplicationRoot() {
    // Whatever still holds the engine lets it go later and on its own thread; the screen is
    // not read past the application that mirrored it (the display may go right after).
    if (engine_) engine_->releasePipeline();
}

// Dereferences receivers_, which the constructor always sets.
void ApplicationRoot::start() { receivers_->start(); }

}  // namespace orv
