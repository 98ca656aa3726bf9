/*
 * Runs the mDNS responder script under node inside a test network namespace and talks to it over
 * two pipes: JSON command lines go to its standard input, and its replies come back line by line
 * from its standard output. start spawns it, then reads lines until one reads "ready". command
 * writes one line, then reads until a reply holds "done". Both read through readLine, which keeps
 * any bytes after the last newline in buffered_ for the next call. The destructor closes the
 * command pipe, sends SIGTERM and reaps the child.
 */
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NetworkNamespace.h"
#include "fakes/SourceTree.h"
#include "fakes/WaitUntil.h"

// Passed to posix_spawnp so that the child inherits the test's environment.
extern char** environ;

namespace orv::fakes {

// The independent mDNS responder of tests/peers/mdns (the multicast-dns npm package),
// started inside a test's network namespace and ended by the process id it started.
class MDNSResponderPeer {
public:
    // `configJson` as responder.js reads it. Null with the reason when node or the
    // package is missing or the responder does not come up.
    static std::unique_ptr<MDNSResponderPeer> start(const NetworkNamespace& ns, const std::string& configJson,
                                                    std::string* error);
    ~MDNSResponderPeer();

    // One JSON command line (see responder.js); waits for its acknowledgement.
    bool command(const std::string& json);
    // The next line the responder printed, or empty when none came in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

private:
    // Private, so instances come only from start.
    MDNSResponderPeer() = default;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    // Bytes read past the last complete line, kept for the next readLine.
    std::string buffered_;
};

inline std::unique_ptr<MDNSResponderPeer> MDNSResponderPeer::start(const NetworkNamespace& ns, const std::string& configJson,
                                                            std::string* error) {
    auto failed = [&](const std::string& why) -> std::unique_ptr<MDNSResponderPeer> {
        if (error) *error = why;
        return nullptr;
    };
    const std::filesystem::path dir = sourceRoot() / "tests/peers/mdns";
    if (!std::filesystem::exists(dir / "node_modules/multicast-dns"))
        return failed("the mDNS responder's npm packages are not installed in " + dir.string() +
                      " (scripts/install-deps)");
    if (std::system("command -v node >/dev/null 2>&1") != 0) return failed("node is not installed");

    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies at 0 and 1 lose the
    // flag and survive exec, so the child holds no writer of its own stdin.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return failed("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = (dir / "responder.js").string();
    std::vector<std::string> args = {"ip", "netns", "exec", ns.name(), "node", script, configJson};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto peer = std::unique_ptr<MDNSResponderPeer>(new MDNSResponderPeer());
    const int rc = posix_spawnp(&peer->pid_, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were just closed in the parent, so a read on stdout_ returns 0 once the
    // child exits instead of blocking.
    peer->stdin_ = in[1];
    peer->stdout_ = out[0];
    if (rc != 0) {
        // Cleared so that the destructor neither signals nor waits; it still closes both pipes.
        peer->pid_ = -1;
        return failed("cannot start the responder");
    }
    // Lines printed before "ready" are skipped, and each read gets the full kPatience, so the
    // whole wait can run longer than one kPatience.
    for (;;) {
        auto line = peer->readLine(kPatience);
        if (!line) return failed("the mDNS responder did not come up");
        if (*line == "ready") return peer;
    }
}

inline MDNSResponderPeer::~MDNSResponderPeer() {
    // Closing stdin first ends the responder's input before SIGTERM; stdout_ is closed only after
    // waitpid has reaped the child.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
}

inline bool MDNSResponderPeer::command(const std::string& json) {
    const std::string line = json + "\n";
    // A short write counts as failure, and no reply is awaited.
    if (::write(stdin_, line.data(), line.size()) != ssize_t(line.size())) return false;
    for (;;) {
        auto reply = readLine(kPatience);
        if (!reply) return false;
        // Any reply holding the quoted word done is the acknowledgement; other lines are dropped.
        if (reply->find("\"done\"") != std::string::npos) return true;
    }
}

inline std::optional<std::string> MDNSResponderPeer::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Example: with buffered_ holding "a\nb", this returns "a" without its newline and leaves
        // "b" for the next call.
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdout_, POLLIN, 0};
        // A poll timeout or error loops back, and the deadline check above ends the wait.
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        // End of file or a read error ends the call; a partial line stays in buffered_.
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, size_t(n));
    }
}

}  // namespace orv::fakes
