#pragma once

namespace orv {

// The engine-side steps of launch and termination. The mirroring engine and the
// audio-driver manager fill these in; until they exist the steps do nothing.
class AppDelegateHooks {
public:
    virtual ~AppDelegateHooks() = default;
    // Launch step 1: the mirroring engine exists from now on.
    virtual void startMirroringEngine() {}
    // Launch step 2: the audio-driver manager loads and refreshes its driver list.
    virtual void startAudioDriverManager() {}
    // Termination: capture ends and the sound output is given back.
    virtual void stopStreamGeneration() {}
};

}  // namespace orv
