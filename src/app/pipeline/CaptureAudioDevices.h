#pragma once

#include <optional>
#include <string>

namespace orv {

// A device sound can be captured from: a sound-server source. A sink's monitor has no
// identity of its own: its unique identifier is the name of the sink it listens to.
struct AudioCaptureDevice {
    std::string uniqueID;
    std::string sourceName;  // what a capture stream records from
    std::string name;
};

// What the capture engine uses of the virtual audio driver manager.
class CaptureAudioDevices {
public:
    virtual ~CaptureAudioDevices() = default;
    virtual bool isSystemAudioEnabled() = 0;
    virtual bool isGeneratingSilentAudioStream() { return !isSystemAudioEnabled(); }
    virtual bool isInstalledAudioDriverVersion(int major, int minor) = 0;
    // Makes the virtual device the system's sound output; false when it cannot.
    virtual bool configureSystemAudioOutputDevice() = 0;
    virtual void restoreSystemAudioOutputDevice() = 0;
    // The sound source to record (the virtual device's monitor), if present.
    virtual std::optional<AudioCaptureDevice> currentAVCaptureDevice() = 0;
};

}  // namespace orv
