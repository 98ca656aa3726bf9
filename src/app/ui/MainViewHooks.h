#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/engine/MirroringEngineState.h"

namespace orv {

// What the main view asks of mirroring, file playback and the audio drivers. The
// mirroring engine fills these in; while the file tab is shown it answers for file
// playback itself, and these answer only for playback started elsewhere.
class MainViewHooks {
public:
    using Completion = std::function<void()>;

    virtual ~MainViewHooks() = default;
    virtual bool isMirroringEngineIdle() { return true; }
    // Takes the completion and calls it when stream generation has stopped.
    virtual void stopMirroringWithCompletionBlock(Completion completion) {
        if (completion) completion();
    }
    virtual MirroringEngineState mirroringEngineState() {
        return isMirroringEngineIdle() ? MirroringEngineState::Idle : MirroringEngineState::Mirroring;
    }
    // Seconds since the user started the mirroring session.
    virtual double mirroringDuration() { return 0; }
    // `onChange` runs, on any thread, after every change of the engine's state or duration;
    // the observation lasts as long as the returned holder.
    virtual std::shared_ptr<void> observeMirroringEngine(std::function<void()> onChange) {
        (void)onChange;
        return nullptr;
    }
    virtual bool isPlayingFile() { return false; }
    virtual void stopPlayingFileWithCompletionBlock(Completion completion) {
        if (completion) completion();
    }
    virtual void deleteTemporaryMediaFiles() {}
    virtual void reportMediaFilePlaybackErrorWithMessage(const std::string& message) { (void)message; }
    // Refreshes the virtual audio driver list without blocking the caller.
    virtual void updateAudioDriversList() {}
    // Drops the receivers found so far and searches again (the SDK's reloadDevices).
    virtual void reloadDevices();
};

}  // namespace orv
