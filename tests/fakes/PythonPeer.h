#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/JsonLinePeer.h"
#include "fakes/SourceTree.h"

namespace orv::fakes {

// A peer written in Python under tests/peers, talking JSON lines over its stdin and stdout
// (launched by JsonLinePeer). Each peer prints {"event": "ready"} first. Its events are taken
// in order: `waitFor` moves on through them, keeping each in `seen`.
class PythonPeer {
public:
    // Debian's interpreter, whose modules scripts/install-deps installs (another python3
    // may come first on the PATH).
    static std::string python() { return "/usr/bin/python3"; }

    // True when the interpreter imports `module`.
    static bool hasModule(const std::string& module) {
        return std::system((python() + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
    }

    // `script` relative to tests/peers. Null with the reason when python3, a module the
    // peer imports or the peer itself does not come up.
    static std::unique_ptr<PythonPeer> start(const std::string& script, const std::vector<std::string>& args,
                                             std::string* error, const std::string& netns = {}) {
        if (!std::filesystem::exists(python())) {
            if (error) *error = "python3 is not installed";
            return nullptr;
        }
        std::vector<std::string> argv;
        if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
        argv.push_back(python());
        argv.push_back((sourceRoot() / "tests/peers" / script).string());
        argv.insert(argv.end(), args.begin(), args.end());
        std::string why;
        auto process = JsonLinePeer::start(argv, &why, "");
        if (!process) {
            if (error) *error = "cannot start " + script + ": " + why;
            return nullptr;
        }
        auto peer = std::unique_ptr<PythonPeer>(new PythonPeer(std::move(process)));
        auto ready = peer->waitFor([](const nlohmann::json& e) { return e.value("event", "") == "ready"; });
        if (!ready) {
            if (error) *error = script + " did not come up (is python3-websockets installed?)";
            return nullptr;
        }
        return peer;
    }

    bool send(const nlohmann::json& command) { return process_->send(command); }

    // Sends a command and waits until the peer has carried it out.
    bool command(const nlohmann::json& command, std::chrono::milliseconds timeout = kPatience) {
        if (!send(command)) return false;
        const std::string cmd = command.value("cmd", "");
        return waitFor([&](const nlohmann::json& e) {
                   return (e.value("event", "") == "done" && e.value("cmd", "") == cmd) || e.value("event", "") == "error";
               },
                       timeout)
                   .value_or(nlohmann::json())
                   .value("event", "") == "done";
    }

    // The next event that matches, skipping (and keeping in `seen`) the others; none once the
    // peer has ended without printing it.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const bool over = process_->ended();  // read first: every event it printed is in `events`
            const auto events = process_->events();
            while (next_ < events.size()) {
                const auto& event = events[next_++];
                seen.push_back(event);
                if (match(event)) return event;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || over) return std::nullopt;
            process_->waitUntil([&](const std::vector<nlohmann::json>& all) { return all.size() > next_; }, left);
        }
    }

    // Waits for a received text that satisfies `match`.
    std::optional<nlohmann::json> waitForText(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout = kPatience) {
        return waitFor([&](const nlohmann::json& e) { return e.value("event", "") == "recv" && match(e.value("text", "")); },
                       timeout);
    }

    // Takes whatever the peer has printed by now into `seen`, without waiting.
    void drain() {
        const auto events = process_->events();
        while (next_ < events.size()) seen.push_back(events[next_++]);
    }

    // Every event taken so far.
    std::vector<nlohmann::json> seen;

    // Takes what the peer has printed by now; the latest event that matches.
    std::optional<nlohmann::json> latest(const std::function<bool(const nlohmann::json&)>& match) {
        drain();
        return lastMatching(seen, match);
    }
    // Takes what the peer has printed by now; the JSON objects it received, in order.
    std::vector<nlohmann::json> receivedObjects() {
        drain();
        std::vector<nlohmann::json> objects;
        for (const auto& e : seen) {
            if (e.value("event", "") != "recv") continue;
            auto j = nlohmann::json::parse(e.value("text", ""), nullptr, false);
            if (j.is_object()) objects.push_back(std::move(j));
        }
        return objects;
    }
    // The latest received JSON object that matches.
    std::optional<nlohmann::json> latestReceived(const std::function<bool(const nlohmann::json&)>& match) {
        return lastMatching(receivedObjects(), match);
    }

private:
    static std::optional<nlohmann::json> lastMatching(const std::vector<nlohmann::json>& items,
                                                      const std::function<bool(const nlohmann::json&)>& match) {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (match(*it)) return *it;
        return std::nullopt;
    }
    explicit PythonPeer(std::unique_ptr<JsonLinePeer> process) : process_(std::move(process)) {}

    std::unique_ptr<JsonLinePeer> process_;
    size_t next_ = 0;
};

}  // namespace orv::fakes
