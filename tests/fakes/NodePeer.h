#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::fakes {

// A test peer written for node under tests/peers/<dir>/: prints one JSON event per line
// ({"event": ...}) and reads JSON command lines. Started on its own, or inside a network
// namespace, and ended by the process id it started.
class NodePeer {
public:
    using Event = nlohmann::json;
    static constexpr std::chrono::seconds kWait{10};

    // Null, with the reason, when node or the peer's packages are missing or it does not
    // print `readyEvent` in time. `package` is a module the peer needs, checked in node_modules.
    static std::unique_ptr<NodePeer> start(const std::string& peerDir, const std::string& script,
                                           const std::vector<std::string>& args, const std::string& package,
                                           std::string* whyNot, const std::string& readyEvent = "listening",
                                           const std::string& netnsName = "");
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    static std::filesystem::path peerPath(const std::string& peerDir);

    void command(const nlohmann::json& cmd);
    // Command, then waits for its {"event":"done"} acknowledgement.
    bool commandAndWait(const nlohmann::json& cmd);
    std::vector<Event> events() const;
    std::vector<Event> eventsNamed(const std::string& name) const;
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout = kWait) const;
    bool waitForEvent(const std::string& name, size_t occurrences = 1, std::chrono::milliseconds timeout = kWait) const;
    size_t count(const std::string& name) const;

private:
    NodePeer() = default;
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
