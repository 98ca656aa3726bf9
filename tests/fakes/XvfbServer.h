#pragma once

// A private X server for tests and benchmarks: Xvfb on a display number it picks itself
// (-displayfd), stopped when the object goes away. Header-only so that bench/ can use it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/WaitUntil.h"

extern char** environ;

namespace orv::fakes {

class XvfbServer {
public:
    // Null when Xvfb cannot be started. A server that ends before it reports its display (two
    // servers starting at once may pick the same number) is started again.
    static std::unique_ptr<XvfbServer> start(int width = 1280, int height = 720) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            bool ended = false;
            if (auto server = startOnce(width, height, ended)) return server;
            if (!ended) return nullptr;
        }
        return nullptr;
    }

    ~XvfbServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            if (waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(2),
                          std::chrono::milliseconds(20)))
                return;
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }

    const std::string& displayName() const { return display_; }

    // Points $DISPLAY at this server (the capture engine's class methods read it).
    void exportDisplay() const { setenv("DISPLAY", display_.c_str(), 1); }

private:
    XvfbServer() = default;

    // `ended`: the server was started and went away without a display.
    static std::unique_ptr<XvfbServer> startOnce(int width, int height, bool& ended) {
        int fds[2];
        if (pipe(fds) != 0) return nullptr;
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                         "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return nullptr;
        }
        std::unique_ptr<XvfbServer> server(new XvfbServer());
        server->pid_ = pid;
        // The server writes its display number once it accepts connections; its end of the
        // pipe closes when it exits.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                ended = true;
                break;
            }
            number.append(buf, size_t(n));
            if (number.find('\n') != std::string::npos) break;
        }
        close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
        if (number.empty()) return nullptr;
        server->display_ = ":" + number;
        return server;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace orv::fakes
