#pragma once

#include <memory>

#include "app/engine/AppDelegateHooks.h"

namespace orv {

class AudioDriverManager;
class MirroringEngine;

// The launch and termination steps of the running application, on the real pipeline
// classes (tests hand the delegate hooks of their own).
class ApplicationHooks final : public AppDelegateHooks {
public:
    // `audioDrivers` outlives the hooks.
    ApplicationHooks(AudioDriverManager& audioDrivers, std::shared_ptr<MirroringEngine> engine);

    void startMirroringEngine() override;
    void startAudioDriverManager() override;
    void stopStreamGeneration() override;

private:
    AudioDriverManager& audioDrivers_;
    std::shared_ptr<MirroringEngine> engine_;
};

}  // namespace orv
