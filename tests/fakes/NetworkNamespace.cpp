/*
 * Creates a uniquely named network namespace with `ip netns add`, readies its loopback for
 * multicast and deletes it in the destructor, while Scope moves the calling thread into it and
 * back.
 */
#include "fakes/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace orv::fakes {

namespace {

// Gives each namespace made by this process a distinct suffix after the pid.
std::atomic<int> gCounter{0};

// Output is discarded; true only on exit status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(std::string* error) {
    if (geteuid() != 0) {
        if (error) *error = "network namespaces need root";
        return nullptr;
    }
    const std::string name = "orvtest-" + std::to_string(getpid()) + "-" + std::to_string(gCounter++);
    if (!run("ip netns add " + name)) {
        if (error) *error = "ip netns add " + name + " failed";
        return nullptr;
    }
    // Owned from here, so a failed setup below deletes the namespace through the destructor.
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(name));
    const std::string in = "ip netns exec " + name + " ";
    if (!run(in + "ip link set lo up") || !run(in + "ip link set lo multicast on") ||
        !run(in + "ip route add 224.0.0.0/4 dev lo")) {
        if (error) *error = "cannot set up loopback multicast in " + name;
        return nullptr;
    }
    return ns;
}

NetworkNamespace::~NetworkNamespace() {
    if (!name_.empty()) run("ip netns del " + name_);
}

NetworkNamespace::Scope::Scope(const NetworkNamespace& ns) {
    // The calling thread's own namespace, kept so it can return there.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // If either open fails, entered_ stays false and the destructor does not switch back.
    if (previous_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

NetworkNamespace::Scope::~Scope() {
    if (entered_) ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
}

}  // namespace orv::fakes
