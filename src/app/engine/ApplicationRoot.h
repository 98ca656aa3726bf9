#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppInfo.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "app/engine/MirroringEngine.h"

namespace orv {

class AnalyticsTracker;
class AudioDriverManager;
class DMRManager;
class FeatureProtocol;
class MediaConverter;
class Orvanelle_DevicesAndMedia;

namespace platform {
class HttpClient;
class RunLoop;
}  // namespace platform

// The one place the application is assembled. Its constructor builds, in order, the audio
// driver manager (which touches the sound server only at launch), the analytics tracker, the
// media converter, the SDK's services, the mirroring engine (the SDK's delegate) and the
// receiver manager, and hands each its collaborators; start() starts the SDK. The user
// interface is built by main() on top, from what the accessors answer. main() hands the
// process's edges; tests hand their own (loops, addresses, HTTP client, settings, secrets,
// notification centre).
class ApplicationRoot {
public:
    // The sender's details the receiver apps are told, as the settings give them.
    static constexpr const char* kDeviceTypeKey = "deviceType";
    static constexpr const char* kOrientationKey = "orientation";
    static constexpr const char* kABTestScenarioKey = "ABTestScenario";

    struct Options {
        // The SDK's edges; the main loop is the one given to the constructor.
        OVLSDKRoot::Edges edges;
        // The switches the SDK starts with; null: the shipped ones.
        std::shared_ptr<FeatureProtocol> features;
        // The SDK's families; the SDK's own where unset.
        OVLSDKRoot::Families families;
        // Builds a session's capture, encoders and sound; a MirroringSession with the root's
        // audio driver manager when unset.
        std::function<std::shared_ptr<MirroringPipeline>(const MirroringEngine::PipelineSetup&)> makePipeline;
        // The aliases the receiver manager mirrors to; the shipped ones when empty.
        std::vector<std::string> mirroringTargets;
    };
    explicit ApplicationRoot(platform::RunLoop& mainLoop, Options options = {});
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
    Orvanelle_DevicesAndMedia& devicesAndMedia() const { return sdk_->devicesAndMedia(); }
    const std::shared_ptr<AudioDriverManager>& audioDriverManager() const { return audioDrivers_; }
    AnalyticsTracker& analytics() const { return *analytics_; }
    MediaConverter& mediaConverter() const { return *converter_; }

private:
    platform::RunLoop& mainLoop_;
    std::shared_ptr<FeatureProtocol> features_;
    std::shared_ptr<platform::HttpClient> http_;
    std::shared_ptr<ReceiverAppInfoSource> receiverAppInfo_;
    std::shared_ptr<AudioDriverManager> audioDrivers_;
    std::unique_ptr<AnalyticsTracker> analytics_;
    std::unique_ptr<MediaConverter> converter_;
    std::unique_ptr<OVLSDKRoot> sdk_;
    std::shared_ptr<MirroringEngine> engine_;
    std::shared_ptr<DMRManager> receivers_;
};

}  // namespace orv
