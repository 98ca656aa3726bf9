#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Clock.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace orv::platform {

// Records interleaved 16-bit PCM from one PulseAudio source (PipeWire's pulse server works
// the same) on libpulse's own thread.
class PulseRecordStream {
public:
    // On libpulse's thread: `frames` frames of interleaved samples; the capture time is
    // that of the first sample on `clock`.
    using DataHandler = std::function<void(const int16_t* pcm, size_t frames, uint64_t captureTimeNanos)>;
    using OverflowHandler = std::function<void()>;

    // Connects to `server` (empty: $PULSE_SERVER or the session's server). Null when the
    // server cannot be reached.
    static std::unique_ptr<PulseRecordStream> connect(const std::string& server = {},
                                                      Clock& clock = Clock::system());
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    bool sourceExists(const std::string& sourceName);
    bool start(const std::string& sourceName, int sampleRate, int channels, DataHandler onData,
               OverflowHandler onOverflow = {});
    void stop();
    bool isRecording() const { return stream_ != nullptr; }

private:
    explicit PulseRecordStream(Clock& clock) : clock_(clock) {}
    void restartNullSinkClock(const std::string& sourceName);
    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onOverflow(pa_stream* stream, void* self);

    Clock& clock_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    int channels_ = 2;
    DataHandler onData_;
    OverflowHandler onOverflow_;
};

}  // namespace orv::platform
