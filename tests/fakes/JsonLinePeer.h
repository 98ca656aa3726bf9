#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/WaitUntil.h"

namespace orv::fakes {

// A peer process that prints JSON events one a line ({"event": ...}) and takes JSON commands
// one a line, acknowledging each with {"event":"done"}. Ended by the process id it started.
class JsonLinePeer {
public:
    using Event = nlohmann::json;
    static constexpr std::chrono::seconds kWait = kPatience;

    // Null, with the reason, when the program does not start or prints no `readyEvent` (none
    // awaited when empty). `argv[0]` is looked up on the PATH; `workingDir` empty: ours.
    static std::unique_ptr<JsonLinePeer> start(const std::vector<std::string>& argv, std::string* whyNot,
                                               const std::string& readyEvent = "ready",
                                               const std::string& workingDir = "");
    virtual ~JsonLinePeer();
    JsonLinePeer(const JsonLinePeer&) = delete;
    JsonLinePeer& operator=(const JsonLinePeer&) = delete;

    // The event the peer came up with.
    const Event& ready() const { return ready_; }
    // Sends a command without waiting.
    bool send(const nlohmann::json& cmd);
    // Sends a command and waits for its acknowledgement.
    bool command(const nlohmann::json& cmd) { return commandAndWait(cmd); }
    bool commandAndWait(const nlohmann::json& cmd);
    std::vector<Event> events() const;
    // The events named `name`, in order.
    std::vector<Event> eventsNamed(const std::string& name) const;
    size_t count(const std::string& name) const { return eventsNamed(name).size(); }
    // Waits in real time (bounded) until `done` holds for the events so far; gives up at once
    // when the peer has ended its output (it exited or crashed), with whatever `done` says then.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout = kWait) const;
    bool waitForEvent(const std::string& name, size_t occurrences = 1, std::chrono::milliseconds timeout = kWait) const;
    // Whether the peer's output has reached its end: no more events will come.
    bool ended() const;
    // Ends the process now, as a peer that goes away.
    void kill();

protected:
    JsonLinePeer() = default;
    // Starts `argv` in `peer`; false with the reason otherwise.
    static bool launch(JsonLinePeer& peer, const std::vector<std::string>& argv, const std::string& readyEvent,
                       const std::string& workingDir, std::string* whyNot);

private:
    void readLoop();

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    Event ready_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    bool ended_ = false;  // the peer's output reached its end
    std::mutex commandMutex_;
};

}  // namespace orv::fakes
