#include "app/engine/ApplicationHooks.h"

#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"

namespace orv {

ApplicationHooks::ApplicationHooks(std::shared_ptr<platform::HttpClient> httpClient,
                                   std::shared_ptr<MirroringEngine> engine)
    : httpClient_(std::move(httpClient)), engine_(std::move(engine)) {}

// The root made the engine before the SDK started: it is its delegate.
void ApplicationHooks::startMirroringEngine() {}

void ApplicationHooks::startAudioDriverManager() {
    AudioDriverManager::Options options;
    options.httpClient = httpClient_;
    AudioDriverManager::setUpSharedInstance(std::move(options));
    auto& manager = AudioDriverManager::sharedInstance();
    // A sound-output switch left behind by a run that crashed is put back now.
    manager.changeAudioDriverToPreviousStart();
}

void ApplicationHooks::stopStreamGeneration() {
    if (engine_) engine_->stopStreamGeneration();
    auto& manager = AudioDriverManager::sharedInstance();
    if (!manager.originalAudioDevice().empty()) manager.restoreSystemAudioOutputDevice();
}

}  // namespace orv
