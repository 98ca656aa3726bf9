#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "OVLCommon/OVLLogger.h"
#include "platform/AllocatorPolicy.h"


namespace orv::bench {

// The cores a child is held to; empty: those of the benchmark.
using Cores = std::vector<int>;

namespace detail {

// `name` as execvp would find it, or empty.
inline std::string onPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

}  // namespace detail

// Starts a helper program (content player, child run, reference tool) with its standard
// output and error in `outputFile`, or thrown away when that is empty, held to `cores` when
// given; -1 when it cannot start. `args[0]` is looked up on the PATH. The child is killed
// when the thread that started it ends, so a benchmark that dies leaves none behind: start
// children from the main thread.
inline pid_t spawnChild(std::vector<std::string> args, const std::string& outputFile = {}, const Cores& cores = {}) {
    const std::string program = detail::onPath(args.at(0));
    if (program.empty()) return -1;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) CPU_SET(core, &set);
    const std::string output = outputFile.empty() ? std::string("/dev/null") : outputFile;
    // The child writes its exec error here; the pipe closes unread when exec succeeds.
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent has other threads.
        int error = 0;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!cores.empty() && ::sched_setaffinity(0, sizeof set, &set) != 0) error = errno;
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!error && (in < 0 || out < 0)) error = errno;
        if (!error && (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)) error = errno;
        if (!error) {
            ::execv(program.c_str(), argv.data());
            error = errno;
        }
        (void)!::write(errors[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(errors[1]);
    if (pid < 0) {
        ::close(errors[0]);
        return -1;
    }
    int error = 0;
    ssize_t n;
    do {
        n = ::read(errors[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(errors[0]);
    if (n > 0) {
        int status;
        ::waitpid(pid, &status, 0);
        return -1;
    }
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

// ---- how a benchmark run begins and ends ------------------------------------------------

// A short run (ORV_BENCH_SHORT=1): a few seconds, figures printed but not to be
// judged. CI runs every benchmark so, to see that each still runs to its end.
inline bool shortRun() {
    const char* v = std::getenv("ORV_BENCH_SHORT");
    return v && *v && std::string(v) != "0";
}

namespace detail {

// Never destroyed: the exit handler that removes the folders runs after static destructors.
inline std::mutex& scratchMutex() {
    static auto* m = new std::mutex;
    return *m;
}
inline std::vector<std::filesystem::path>& scratchFolders() {
    static auto* folders = new std::vector<std::filesystem::path>;
    return *folders;
}

inline void removeScratchFolders() {
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard lock(scratchMutex());
        folders.swap(scratchFolders());
    }
    for (const auto& folder : folders) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// Signals this process's children (async-signal-safe: reads /proc with raw calls only) and
// answers how many it found.
inline int signalChildren(int sig) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    const pid_t self = ::getpid();
    int found = 0;
    alignas(8) char entries[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short length;
            std::memcpy(&length, entries + at + 16, sizeof length);
            const char* name = entries + at + 19;
            at += length;
            pid_t pid = 0;
            bool number = *name != '\0';
            for (const char* c = name; *c; ++c) {
                if (*c < '0' || *c > '9') number = false;
                else pid = pid * 10 + (*c - '0');
            }
            if (!number || pid == self) continue;
            char path[48] = "/proc/";
            size_t len = 6;
            for (const char* c = name; *c && len < 30; ++c) path[len++] = *c;
            std::memcpy(path + len, "/stat", 6);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t got = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (got <= 0) continue;
            stat[got] = '\0';
            // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
            const char* close = nullptr;
            for (const char* c = stat; *c; ++c)
                if (*c == ')') close = c;
            if (!close || close[1] == '\0' || close[2] == '\0') continue;
            const char* p = close + 2;
            while (*p && *p != ' ') ++p;
            pid_t parent = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p) parent = parent * 10 + (*p - '0');
            if (parent != self) continue;
            ::kill(pid, sig);
            ++found;
        }
    }
    ::close(proc);
    return found;
}

// Ends the children: SIGTERM (an X server then takes its lock file away), SIGKILL to those
// left after two seconds. Async-signal-safe.
inline void endChildren() {
    if (signalChildren(SIGTERM) == 0) return;
    for (int i = 0; i < 100; ++i) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (signalChildren(0) == 0) return;
        const timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
    }
    signalChildren(SIGKILL);
}

inline void onFatalSignal(int sig) {
    endChildren();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

inline void onTerminate() {
    std::fflush(stdout);
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "uncaught exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "uncaught exception\n");
        }
    }
    endChildren();
    removeScratchFolders();
    std::abort();
}

}  // namespace detail

// The first call of every benchmark's main(): figures reach the output line by line, as soon
// as they are printed; however the run ends (return, exit, uncaught exception, abort, a
// crash or the signal of a time limit) the programs it started are ended, and on every end
// but a signal its scratch folders are removed. Our code runs with the application's
// allocator policy.
inline void startBenchmark() {
    platform::AllocatorPolicy::apply();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::set_terminate(detail::onTerminate);
    std::atexit([] {
        std::fflush(stdout);
        detail::removeScratchFolders();
    });
    struct sigaction action {};
    action.sa_handler = detail::onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    if (shortRun()) fmt::print("short run: the figures below show that the benchmark runs, not what it measures\n");
}

// Where scratch folders go: the per-run folder `scripts/run-benches` makes and removes
// (ORV_BENCH_TMPDIR), so that not even a killed benchmark leaves files; else $TMPDIR or /tmp.
inline std::filesystem::path scratchParent() {
    for (const char* name : {"ORV_BENCH_TMPDIR", "TMPDIR"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "/tmp";
}

// A fresh folder named from `prefix`, removed when the benchmark ends (see startBenchmark);
// empty when none can be made.
inline std::filesystem::path scratchFolder(const std::string& prefix) {
    std::string pattern = (scratchParent() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return {};
    std::lock_guard lock(detail::scratchMutex());
    detail::scratchFolders().push_back(pattern);
    return pattern;
}

// The cores the measured programs run on, and the rest, where the programs that feed them
// (X server, content player) go. ORV_BENCH_CORES names the measured ones ("2,3"); by default
// the first two this process may use.
struct CoreSplit {
    Cores measured;
    Cores apart;  // empty when the machine has no core to spare
};

inline CoreSplit splitCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    Cores usable;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) usable.push_back(c);
    CoreSplit split;
    if (const char* v = std::getenv("ORV_BENCH_CORES"); v && *v) {
        for (const char* p = v; *p;) {
            char* end = nullptr;
            const long core = std::strtol(p, &end, 10);
            if (end == p) break;
            split.measured.push_back(int(core));
            p = *end ? end + 1 : end;
        }
    } else {
        for (size_t i = 0; i < usable.size() && i < 2; ++i) split.measured.push_back(usable[i]);
    }
    // Any online core may hold the feeders, also one outside a taskset the run was started
    // under: they must not take time from the measured cores.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < online && c < CPU_SETSIZE; ++c)
        if (std::find(split.measured.begin(), split.measured.end(), c) == split.measured.end()) split.apart.push_back(c);
    return split;
}

// Holds this process (and so what it starts from now on) to `cores`; false when it may not.
inline bool holdToCores(const Cores& cores) {
    if (cores.empty()) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

inline std::string coreList(const Cores& cores) {
    std::string list;
    for (int c : cores) list += (list.empty() ? "" : ",") + std::to_string(c);
    return list;
}

// A scratch folder named from `prefix` that holds the run's settings and logs
// (ORVANELLE_HOME), with the logger kept off stderr; empty when no folder can be made.
inline std::filesystem::path quietBenchHome(const std::string& prefix) {
    const std::filesystem::path folder = scratchFolder(prefix);
    if (folder.empty()) return {};
    setenv("ORVANELLE_HOME", folder.c_str(), 1);
    OVLLogger::instance().setStderrLoggingEnabled(false);
    OVLLogger::instance().prepare();
    return folder;
}

}  // namespace orv::bench
