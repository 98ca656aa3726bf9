#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"

extern char** environ;

namespace orv::bench {

// Starts a helper program (content player, child run, reference tool) with its standard
// output and error in `outputFile`, or thrown away when that is empty; -1 when it cannot
// start. `args[0]` is looked up on the PATH.
inline pid_t spawnChild(std::vector<std::string> args, const std::string& outputFile = {}) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline pid_t spawnQuiet(std::vector<std::string> args) { return spawnChild(std::move(args)); }

// How a child ended, with what it used.
struct ChildExit {
    bool started = false;
    bool reaped = false;
    int status = 0;         // as waitpid gives it
    bool overLimit = false; // still running at the end of its time and stopped
    bool killed = false;    // did not go on the polite signal: SIGKILL
    rusage usage{};

    bool ok() const { return reaped && !overLimit && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    double cpuSeconds() const {
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    double peakRssMB() const { return double(usage.ru_maxrss) / 1024.0; }
    std::string describe() const {
        if (!started) return "did not start";
        if (!reaped) return "could not be waited for";
        std::string how = WIFEXITED(status)     ? fmt::format("exit status {}", WEXITSTATUS(status))
                          : WIFSIGNALED(status) ? fmt::format("ended by signal {} ({})", WTERMSIG(status),
                                                              strsignal(WTERMSIG(status)))
                                                : fmt::format("wait status {}", status);
        if (overLimit) how = "over its time limit, stopped: " + how;
        return how;
    }
};

namespace detail {

// Waits up to `limit` for the child to end by itself; false while it still runs. A child
// that cannot be waited for is not ours to signal any more.
inline bool reap(pid_t pid, std::chrono::duration<double> limit, ChildExit& exit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t r = wait4(pid, &exit.status, WNOHANG, &exit.usage);
        if (r == pid) return exit.reaped = true;
        if (r < 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace detail

constexpr std::chrono::seconds kStopGrace{3};

// Ends a child within a bounded time: `politeSignal`, up to `grace` for it to go, then
// SIGKILL. Says so on stdout when it had to kill (a player whose exit handler hangs, say).
inline ChildExit stopChild(pid_t pid, const std::string& name, int politeSignal = SIGTERM,
                           std::chrono::duration<double> grace = kStopGrace) {
    ChildExit exit;
    if (pid <= 0) return exit;
    exit.started = true;
    ::kill(pid, politeSignal);
    if (detail::reap(pid, grace, exit)) return exit;
    ::kill(pid, SIGKILL);
    exit.killed = true;
    exit.reaped = wait4(pid, &exit.status, 0, &exit.usage) == pid;
    fmt::print("  note: {} (pid {}) did not end within {:.0f} s of signal {}: killed\n", name, pid, grace.count(),
               politeSignal);
    std::fflush(stdout);
    return exit;
}

// Waits for a child that ends by itself, up to `limit`; one still running then is stopped
// as above and counts as failed.
inline ChildExit waitChild(pid_t pid, const std::string& name, std::chrono::duration<double> limit) {
    ChildExit exit;
    if (pid <= 0) return exit;
    exit.started = true;
    if (detail::reap(pid, limit, exit)) return exit;
    exit = stopChild(pid, name);
    exit.overLimit = true;
    fmt::print("  note: {} (pid {}) was still running after {:.0f} s\n", name, pid, limit.count());
    std::fflush(stdout);
    return exit;
}

// A helper that runs beside the measurement (a content player) and is ended on the way out.
class BackgroundChild {
public:
    BackgroundChild(std::string name, std::vector<std::string> args)
        : name_(std::move(name)), pid_(spawnChild(std::move(args))) {}
    ~BackgroundChild() { stop(); }
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ > 0) stopChild(pid_, name_);
        pid_ = -1;
    }

private:
    std::string name_;
    pid_t pid_;
};

// The last `count` lines of a file (a child's output).
inline std::vector<std::string> lastLines(const std::filesystem::path& file, size_t count) {
    std::ifstream in(file);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A progress line rewritten in place keeps only its last state.
        if (const auto at = line.rfind('\r'); at != std::string::npos) line.erase(0, at + 1);
        lines.push_back(std::move(line));
        if (lines.size() > count) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

// A failed child run, with what it said last, so that a figure made of fewer runs says why.
inline void reportFailedRun(const std::string& scenario, const ChildExit& exit, const std::filesystem::path& output,
                            size_t lines = 8) {
    fmt::print("  FAILED run: {}: {}\n", scenario, exit.describe());
    const auto tail = lastLines(output, lines);
    if (tail.empty()) fmt::print("    (no output)\n");
    for (const auto& line : tail) fmt::print("    | {}\n", line);
    std::fflush(stdout);
}

// The runs that succeeded, each failed one shown as above: the figures rest on these. `Run`
// has the child's `exit` and the file of its `output`.
template <typename Run>
std::vector<Run> succeededRuns(const std::vector<Run>& runs, const std::string& scenario) {
    std::vector<Run> ok;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].exit.ok())
            ok.push_back(runs[i]);
        else
            reportFailedRun(fmt::format("{}, run {} of {}", scenario, i + 1, runs.size()), runs[i].exit,
                            runs[i].output);
    }
    return ok;
}

// A fresh folder under /tmp named from `prefix` that holds the run's settings and logs
// (ORVANELLE_HOME), with the logger kept off stderr; empty when no folder can be made.
inline std::filesystem::path quietBenchHome(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    setenv("ORVANELLE_HOME", pattern.c_str(), 1);
    OVLLogger::instance().setStderrLoggingEnabled(false);
    OVLLogger::instance().prepare();
    return pattern;
}

}  // namespace orv::bench
