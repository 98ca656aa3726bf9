#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fakes/NetworkNamespace.h"

namespace orv::fakes {

// A network namespace joined to this host by a veth pair that has private addresses on
// its two ends only, with multicast routed over the pair: a stand-in for one device on
// the local network. Removed again by the destructor.
class VethNamespace {
public:
    // Null, with the reason, where namespaces cannot be made.
    static std::unique_ptr<VethNamespace> create(std::string& whyNot) {
        static std::atomic<int> counter{0};
        auto run = [](const std::string& command) {
            return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
        };
        if (!run("command -v ip")) {
            whyNot = "ip (iproute2) is not installed";
            return nullptr;
        }
        std::unique_ptr<VethNamespace> v(new VethNamespace());
        v->namespace_ = NetworkNamespace::create(&whyNot);
        if (!v->namespace_) return nullptr;
        const int n = counter++;
        const unsigned block = (static_cast<unsigned>(getpid()) * 4 + static_cast<unsigned>(n)) % 16384;
        const std::string tag = fmt::format("{}v{}", getpid() % 1000000, n);
        v->hostInterface_ = "ovh" + tag;
        v->peerInterface_ = "ovp" + tag;
        v->hostAddress_ = fmt::format("10.232.{}.{}", block / 64, (block % 64) * 4 + 1);
        v->peerAddress_ = fmt::format("10.232.{}.{}", block / 64, (block % 64) * 4 + 2);
        const std::string ns = v->namespace_->name();
        const std::vector<std::string> setup = {
            fmt::format("ip link add {} type veth peer name {}", v->hostInterface_, v->peerInterface_),
            fmt::format("ip link set {} netns {}", v->peerInterface_, ns),
            fmt::format("ip addr add {}/30 dev {}", v->hostAddress_, v->hostInterface_),
            fmt::format("ip link set {} up", v->hostInterface_),
            fmt::format("ip -n {} addr add {}/30 dev {}", ns, v->peerAddress_, v->peerInterface_),
            fmt::format("ip -n {} link set {} up", ns, v->peerInterface_),
            fmt::format("ip -n {} route add 224.0.0.0/4 dev {}", ns, v->peerInterface_),
        };
        for (const auto& command : setup) {
            if (!run(command)) {
                whyNot = "cannot set up a network namespace: " + command;
                return nullptr;
            }
        }
        return v;
    }

    ~VethNamespace() {
        namespace_.reset();
        if (!hostInterface_.empty()) std::system(("ip link del " + hostInterface_ + " >/dev/null 2>&1").c_str());
    }
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    const std::string& name() const { return namespace_->name(); }
    const std::string& hostAddress() const { return hostAddress_; }  // our end of the pair
    const std::string& peerAddress() const { return peerAddress_; }  // the device's end
    const std::string& peerInterface() const { return peerInterface_; }  // inside the namespace

private:
    VethNamespace() = default;
    std::unique_ptr<NetworkNamespace> namespace_;
    std::string hostInterface_, peerInterface_, hostAddress_, peerAddress_;
};

}  // namespace orv::fakes
