#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace orv::fakes {

// A network namespace of the test's own (`ip netns add`), deleted with the object. A thread
// enters it with enter(); the sockets it makes afterwards, and the threads it starts, live
// in it, so nothing they send can reach another network. Its name, "orvtest-<pid>-<n>", also
// names its scratch folder in the temporary directory: what a run that was killed left of
// either is removed by the next run.
class NetworkNamespace {
public:
    // Null when no namespace can be made here (not root, no `ip`); `why` says why.
    static std::unique_ptr<NetworkNamespace> create(std::string* why) {
        static std::atomic<int> counter{0};
        std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(
            std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++)));
        if (geteuid() != 0) {
            if (why) *why = "network namespaces need root";
            return nullptr;
        }
        static std::once_flag swept;
        std::call_once(swept, [] { removeLeftoversOfDeadRuns(); });
        if (std::system(("ip netns add " + ns->name_ + " 2>/dev/null").c_str()) != 0) {
            if (why) *why = "`ip netns add` failed";
            return nullptr;
        }
        ns->created_ = true;
        ns->fd_ = open(("/var/run/netns/" + ns->name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns->fd_ < 0 || !ns->ip("link set lo up")) {
            if (why) *why = "the new namespace cannot be opened";
            return nullptr;
        }
        return ns;
    }

    ~NetworkNamespace() {
        if (fd_ >= 0) close(fd_);
        if (created_) std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
        std::error_code ignored;
        std::filesystem::remove_all(scratchPath(name_), ignored);
    }

    // A folder of this namespace's own for the files of its peers, made on first use.
    std::filesystem::path scratchDir() const {
        const auto dir = scratchPath(name_);
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        return dir;
    }

    // Removes the namespaces, the processes still inside them and the scratch folders of test
    // runs whose process is gone (killed by a time-out, say): a veth pair goes with its
    // namespace. Runs that still live keep theirs.
    static void removeLeftoversOfDeadRuns() {
        namespace fs = std::filesystem;
        SweepLock oneAtATime;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
            const std::string name = entry.path().filename().string();
            if (!ownedByADeadRun(name)) continue;
            if (FILE* pids = popen(("ip netns pids " + name + " 2>/dev/null").c_str(), "r")) {
                int pid = 0;
                while (std::fscanf(pids, "%d", &pid) == 1)
                    if (pid > 0) kill(pid, SIGKILL);
                pclose(pids);
            }
            std::system(("ip netns del " + name + " 2>/dev/null").c_str());
        }
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(error), error)) {
            if (ownedByADeadRun(entry.path().filename().string())) fs::remove_all(entry.path(), error);
        }
    }

    // Runs `ip <arguments>` inside the namespace.
    bool ip(const std::string& arguments) const {
        return std::system(("ip -n " + name_ + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Moves the calling thread into the namespace.
    bool enter() const { return setns(fd_, CLONE_NEWNET) == 0; }

    const std::string& name() const { return name_; }

    // Lets multicast run over the namespace's loopback (mDNS, SSDP); it cannot leave.
    bool enableLoopbackMulticast() const { return ip("link set lo multicast on") && ip("route add 224.0.0.0/4 dev lo"); }

    // Keeps the calling thread in the namespace for the guard's life, then returns it: the
    // sockets opened meanwhile stay in the namespace.
    class Scope {
    public:
        explicit Scope(const NetworkNamespace& ns) {
            previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            entered_ = previous_ >= 0 && ns.enter();
        }
        ~Scope() {
            if (entered_) setns(previous_, CLONE_NEWNET);
            if (previous_ >= 0) close(previous_);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool entered() const { return entered_; }

    private:
        int previous_ = -1;
        bool entered_ = false;
    };

    // Held by a run while it sweeps, so that sweeps never overlap; a test holds it to lay out a
    // dead run's leftovers before any other run can sweep them.
    class SweepLock {
    public:
        SweepLock() : fd_(open("/run/lock/orvtest-netns-sweep.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
            if (fd_ >= 0) flock(fd_, LOCK_EX);
        }
        ~SweepLock() {
            if (fd_ >= 0) close(fd_);
        }
        SweepLock(const SweepLock&) = delete;
        SweepLock& operator=(const SweepLock&) = delete;

    private:
        int fd_;
    };

private:
    static constexpr const char* kPrefix = "orvtest-";

    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}

    static std::filesystem::path scratchPath(const std::string& name) {
        std::error_code ignored;
        return std::filesystem::temp_directory_path(ignored) / name;
    }

    // "orvtest-<pid>-<n>" of a process that no longer exists.
    static bool ownedByADeadRun(const std::string& name) {
        const std::string prefix = kPrefix;
        if (name.rfind(prefix, 0) != 0) return false;
        const size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos || dash == prefix.size() || dash + 1 == name.size()) return false;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid <= 0 || pid == getpid()) return false;
        return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }

    std::string name_;
    bool created_ = false;
    int fd_ = -1;
};

}  // namespace orv::fakes
