#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/SourceTree.h"

extern char** environ;

namespace orv::fakes {

// A peer written in Python under tests/peers, talking JSON lines over its stdin and stdout,
// ended by the process id it was started with. Each peer prints {"event": "ready"} first.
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
        auto failed = [&](const std::string& why) -> std::unique_ptr<PythonPeer> {
            if (error) *error = why;
            return nullptr;
        };
        const std::filesystem::path path = sourceRoot() / "tests/peers" / script;
        if (!std::filesystem::exists(python())) return failed("python3 is not installed");
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return failed("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv0;
        if (!netns.empty()) argv0 = {"ip", "netns", "exec", netns};
        argv0.push_back(python());
        argv0.push_back(path.string());
        argv0.insert(argv0.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv0) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto peer = std::unique_ptr<PythonPeer>(new PythonPeer());
        const int rc = posix_spawnp(&peer->pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        peer->stdin_ = in[1];
        peer->stdout_ = out[0];
        if (rc != 0) {
            peer->pid_ = -1;
            return failed("cannot start " + script);
        }
        auto ready = peer->waitFor([](const nlohmann::json& e) { return e.value("event", "") == "ready"; },
                                   std::chrono::seconds(10));
        if (!ready) return failed(script + " did not come up (is python3-websockets installed?)");
        return peer;
    }

    ~PythonPeer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    bool send(const nlohmann::json& command) {
        const std::string line = command.dump() + "\n";
        return ::write(stdin_, line.data(), line.size()) == ssize_t(line.size());
    }

    // Sends a command and waits until the peer has carried it out.
    bool command(const nlohmann::json& command, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (!send(command)) return false;
        const std::string cmd = command.value("cmd", "");
        return waitFor([&](const nlohmann::json& e) {
                   return (e.value("event", "") == "done" && e.value("cmd", "") == cmd) || e.value("event", "") == "error";
               },
                       timeout)
                   .value_or(nlohmann::json())
                   .value("event", "") == "done";
    }

    // The next event that matches, skipping (and keeping in `seen`) the others.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            auto line = readLine(left);
            if (!line) return std::nullopt;
            auto event = nlohmann::json::parse(*line, nullptr, false);
            if (event.is_discarded()) continue;
            seen.push_back(event);
            if (match(event)) return event;
        }
    }

    // Waits for a received text that satisfies `match`.
    std::optional<nlohmann::json> waitForText(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitFor([&](const nlohmann::json& e) { return e.value("event", "") == "recv" && match(e.value("text", "")); },
                       timeout);
    }

    // Reads whatever the peer has printed by now into `seen`, without waiting.
    void drain() {
        for (;;) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) break;
            buffered_.append(buf, size_t(n));
        }
        for (auto newline = buffered_.find('\n'); newline != std::string::npos; newline = buffered_.find('\n')) {
            auto event = nlohmann::json::parse(buffered_.substr(0, newline), nullptr, false);
            buffered_.erase(0, newline + 1);
            if (!event.is_discarded()) seen.push_back(event);
        }
    }

    // Every event read so far.
    std::vector<nlohmann::json> seen;

private:
    PythonPeer() = default;

    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffered_.append(buf, size_t(n));
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
};

}  // namespace orv::fakes
