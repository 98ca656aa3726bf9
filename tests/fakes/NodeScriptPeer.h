#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace orv::fakes {

// A node script under tests/peers/<dir>/ run as a peer: it reports events as JSON lines on
// its output and takes JSON-line commands on its input.
class NodeScriptPeer {
public:
    using Event = nlohmann::json;
    static constexpr std::chrono::seconds kWait{10};

    // Null, with the reason, when node or the peer's npm packages are missing or the script
    // does not report `readyEvent`.
    static std::unique_ptr<NodeScriptPeer> start(const std::string& peerDir, const std::string& script,
                                                 const std::vector<std::string>& args, const std::string& readyEvent,
                                                 const std::string& requiredPackage, std::string* whyNot);
    ~NodeScriptPeer();
    NodeScriptPeer(const NodeScriptPeer&) = delete;
    NodeScriptPeer& operator=(const NodeScriptPeer&) = delete;

    void command(const nlohmann::json& cmd);
    std::vector<Event> events() const;
    std::vector<Event> eventsNamed(const std::string& name) const;
    // Waits (real time, bounded) until `done` holds for the events so far.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout = kWait) const;
    bool waitForEvent(const std::string& name, size_t occurrences = 1,
                      std::chrono::milliseconds timeout = kWait) const;
    // Ends the process now, as a peer that goes away.
    void kill();

private:
    NodeScriptPeer() = default;
    void readLoop();

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace orv::fakes
