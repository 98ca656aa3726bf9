#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orv::fakes {

// A pulseaudio daemon of the test's own: folders under `dir`, no system mode, no exit on
// idle, no autospawn, listening only on a unix socket in `dir`, with one null sink
// "user_speakers" ("Speakers") as the user's default output. While it runs, PULSE_SERVER
// points this process's libpulse at it.
class PrivatePulseDaemon {
public:
    explicit PrivatePulseDaemon(const std::filesystem::path& dir);
    ~PrivatePulseDaemon();
    PrivatePulseDaemon(const PrivatePulseDaemon&) = delete;
    PrivatePulseDaemon& operator=(const PrivatePulseDaemon&) = delete;

    bool isRunning() const { return ready_; }
    const std::string& serverAddress() const { return server_; }
    // What the daemon wrote to its log (for failure messages).
    std::string log() const;

private:
    std::filesystem::path dir_;
    std::string server_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace orv::fakes
