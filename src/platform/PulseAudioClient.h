#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_operation;

namespace orv::platform {

// A short, synchronous conversation with the sound server (PulseAudio, or PipeWire's pulse
// server): the server named by PULSE_SERVER, else the user's; never one started for us.
// Every request waits at most the connection's time-out. Use from one thread at a time.
class PulseAudioClient {
public:
    struct Sink {
        std::string name;
        std::string description;
        std::string monitorSourceName;
        bool mute = false;
        double volume = 0;  // average over channels, 1.0 = 100 %
        uint8_t channels = 0;
    };
    struct Source {
        std::string name;
        std::string description;
        std::string monitorOfSink;  // empty unless this is a sink's monitor
        bool mute = false;
        double volume = 0;
        uint8_t channels = 0;
    };

    static std::unique_ptr<PulseAudioClient> connect(
        std::chrono::milliseconds timeout = std::chrono::seconds(3));
    ~PulseAudioClient();
    PulseAudioClient(const PulseAudioClient&) = delete;
    PulseAudioClient& operator=(const PulseAudioClient&) = delete;

    std::optional<std::string> defaultSinkName();
    std::optional<std::vector<Sink>> sinks();
    std::optional<std::vector<Source>> sources();
    bool setDefaultSink(const std::string& name);
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& arguments);
    bool setSinkMute(const std::string& name, bool mute);
    bool setSourceMute(const std::string& name, bool mute);
    bool setSinkVolume(const std::string& name, double volume, uint8_t channels);
    bool setSourceVolume(const std::string& name, double volume, uint8_t channels);

    // Text of the last failure.
    const std::string& lastError() const { return lastError_; }

private:
    explicit PulseAudioClient(std::chrono::milliseconds timeout);
    bool start();
    // Runs the loop until `done` or the time-out; a request still open then is cancelled so
    // that its callback never runs.
    bool waitFor(const std::function<bool()>& done, pa_operation* operation);
    bool runSuccessOperation(const std::function<pa_operation*(void* userdata)>& start);
    void fail(const std::string& what);

    std::chrono::milliseconds timeout_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string lastError_;
};

}  // namespace orv::platform
