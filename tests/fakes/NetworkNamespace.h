#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace orv::fakes {

// A network namespace of the test's own with only a loopback interface that carries
// multicast, so that mDNS and similar traffic can never leave it. Removed on destruction.
class NetworkNamespace {
public:
    // Null with the reason when namespaces cannot be made here (no root, no `ip`).
    static std::unique_ptr<NetworkNamespace> create(std::string* error);
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    ~NetworkNamespace();

    const std::string& name() const { return name_; }

    // Moves the calling thread into the namespace for the guard's life: sockets opened
    // meanwhile belong to the namespace and stay there.
    class Scope {
    public:
        explicit Scope(const NetworkNamespace& ns);
        ~Scope();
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
};

namespace detail {

inline std::atomic<int> gNamespaceCounter{0};

inline bool runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace detail

inline std::unique_ptr<NetworkNamespace> NetworkNamespace::create(std::string* error) {
    if (geteuid() != 0) {
        if (error) *error = "network namespaces need root";
        return nullptr;
    }
    const std::string name = "orvtest-" + std::to_string(getpid()) + "-" + std::to_string(detail::gNamespaceCounter++);
    if (!detail::runQuietly("ip netns add " + name)) {
        if (error) *error = "ip netns add " + name + " failed";
        return nullptr;
    }
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(name));
    const std::string in = "ip netns exec " + name + " ";
    if (!detail::runQuietly(in + "ip link set lo up") || !detail::runQuietly(in + "ip link set lo multicast on") ||
        !detail::runQuietly(in + "ip route add 224.0.0.0/4 dev lo")) {
        if (error) *error = "cannot set up loopback multicast in " + name;
        return nullptr;
    }
    return ns;
}

inline NetworkNamespace::~NetworkNamespace() {
    if (!name_.empty()) detail::runQuietly("ip netns del " + name_);
}

inline NetworkNamespace::Scope::Scope(const NetworkNamespace& ns) {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (previous_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

inline NetworkNamespace::Scope::~Scope() {
    if (entered_) ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
}

}  // namespace orv::fakes
