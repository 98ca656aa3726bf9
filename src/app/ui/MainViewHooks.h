#pragma once

#include <functional>

namespace orv {

// What the main view asks of mirroring, file playback and the audio drivers. The
// mirroring engine and the file tab fill these in; until they exist nothing runs.
class MainViewHooks {
public:
    using Completion = std::function<void()>;

    virtual ~MainViewHooks() = default;
    virtual bool isMirroringEngineIdle() { return true; }
    // Takes the completion and calls it when stream generation has stopped.
    virtual void stopMirroringWithCompletionBlock(Completion completion) {
        if (completion) completion();
    }
    virtual bool isPlayingFile() { return false; }
    virtual void stopPlayingFileWithCompletionBlock(Completion completion) {
        if (completion) completion();
    }
    virtual void deleteTemporaryMediaFiles() {}
    // Refreshes the virtual audio driver list without blocking the caller.
    virtual void updateAudioDriversList() {}
};

}  // namespace orv
