#include "app/engine/ApplicationHooks.h"

#include "app/engine/AudioDriverManager.h"
#include "app/engine/MirroringEngine.h"

namespace orv {

ApplicationHooks::ApplicationHooks(AudioDriverManager& audioDrivers, std::shared_ptr<MirroringEngine> engine)
    : audioDrivers_(audioDrivers), engine_(std::move(engine)) {}

// The root made the engine before the SDK started: it is its delegate.
void ApplicationHooks::startMirroringEngine() {}

// The root built the manager without touching the sound server; the launch does that.
void ApplicationHooks::startAudioDriverManager() {
    audioDrivers_.installAudioDriver();
    // A sound-output switch left behind by a run that crashed is put back now.
    audioDrivers_.changeAudioDriverToPreviousStart();
}

void ApplicationHooks::stopStreamGeneration() {
    if (engine_) engine_->stopStreamGeneration();
    if (!audioDrivers_.originalAudioDevice().empty()) audioDrivers_.restoreSystemAudioOutputDevice();
}

}  // namespace orv
