#include "app/engine/ApplicationHooks.h"

#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"

namespace orv {

ApplicationHooks::ApplicationHooks(std::shared_ptr<platform::HttpClient> httpClient)
    : httpClient_(std::move(httpClient)) {}

void ApplicationHooks::startMirroringEngine() { MirroringEngine::sharedInstance(); }

void ApplicationHooks::startAudioDriverManager() {
    AudioDriverManager::Options options;
    options.httpClient = httpClient_;
    AudioDriverManager::setUpSharedInstance(std::move(options));
    auto& manager = AudioDriverManager::sharedInstance();
    // A sound-output switch left behind by a run that crashed is put back now.
    manager.changeAudioDriverToPreviousStart();
}

void ApplicationHooks::stopStreamGeneration() {
    MirroringEngine::sharedInstance()->stopStreamGeneration();
    auto& manager = AudioDriverManager::sharedInstance();
    if (!manager.originalAudioDevice().empty()) manager.restoreSystemAudioOutputDevice();
}

}  // namespace orv
