#pragma once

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

}  // namespace orv::fakes
