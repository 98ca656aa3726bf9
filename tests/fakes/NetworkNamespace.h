#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace orv::fakes {

// A network namespace of the test's own (`ip netns add`), deleted with the object. A thread
// enters it with enter(); the sockets it makes afterwards, and the threads it starts, live
// in it, so nothing they send can reach another network.
class NetworkNamespace {
public:
    // Null when no namespace can be made here (not root, no `ip`); `why` says why.
    static std::unique_ptr<NetworkNamespace> create(std::string* why) {
        static std::atomic<int> counter{0};
        std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(
            "orvtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++)));
        if (geteuid() != 0) {
            if (why) *why = "network namespaces need root";
            return nullptr;
        }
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

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}

    std::string name_;
    bool created_ = false;
    int fd_ = -1;
};

}  // namespace orv::fakes
