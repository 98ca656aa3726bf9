#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AudioSampleBuffer.h"
#include "platform/Clock.h"

namespace orv::platform {

class PulseRecordStream;
class RunLoop;

// A sound capture session, in place of the platform's capture session with one audio
// device input and one audio data output: a PulseAudio source recorded through libpulse
// and encoded as the output settings ask, sample buffers handed to a handler on a queue.
class AudioCaptureSession {
public:
    struct OutputSettings {
        uint32_t formatID = kAudioFormatMPEG4AAC;
        int sampleRate = 44100;
        int channels = 2;
        int bitRate = 128000;
    };
    using SampleHandler = std::function<void(const AudioSampleBuffer&)>;
    using DropHandler = std::function<void()>;

    // `server` empty: $PULSE_SERVER or the session's server.
    explicit AudioCaptureSession(Clock& clock = Clock::system(), std::string server = {});
    ~AudioCaptureSession();
    AudioCaptureSession(const AudioCaptureSession&) = delete;
    AudioCaptureSession& operator=(const AudioCaptureSession&) = delete;

    // The source to record; false when the sound server or the source is not there.
    bool addInput(const std::string& sourceName);
    // False when the settings cannot be served (only AAC is). `queue` must outlive the session.
    bool addOutput(const OutputSettings& settings, RunLoop& queue, SampleHandler onSample,
                   DropHandler onDrop = {});
    bool hasInput() const;
    bool hasOutput() const;

    // Starts recording when an input exists; without one the session runs and delivers
    // nothing. False when the source refused to record.
    bool startRunning();
    void stopRunning();
    bool isRunning() const;
    void removeAllInputs();
    void removeAllOutputs();

private:
    struct Output;

    Clock& clock_;
    std::string server_;
    mutable std::mutex mutex_;
    // Shared so that a call to the sound server can go on with mutex_ released.
    std::shared_ptr<PulseRecordStream> input_;
    std::string sourceName_;
    std::shared_ptr<Output> output_;
    bool running_ = false;
};

}  // namespace orv::platform
