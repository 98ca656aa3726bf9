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

namespace orv::fakes {

// A peer process that prints JSON events one a line and takes JSON commands one a line,
// each acknowledged with {"event":"done"}. Ended by the process id it started.
class JsonLinePeer {
public:
    using Event = nlohmann::json;

    // Null, with the reason, when the program does not start or prints no {"event":"ready"}.
    static std::unique_ptr<JsonLinePeer> start(const std::vector<std::string>& argv, std::string* whyNot);
    ~JsonLinePeer();
    JsonLinePeer(const JsonLinePeer&) = delete;
    JsonLinePeer& operator=(const JsonLinePeer&) = delete;

    const Event& ready() const { return ready_; }
    bool command(const nlohmann::json& cmd);
    std::vector<Event> events() const;
    // The events named `name`, in order.
    std::vector<Event> eventsNamed(const std::string& name) const;
    // Waits in real time (bounded) until `done` holds for the events so far.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForEvent(const std::string& name, size_t occurrences = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    JsonLinePeer() = default;
    void readLoop();

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    Event ready_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    size_t acknowledged_ = 0;
};

}  // namespace orv::fakes
