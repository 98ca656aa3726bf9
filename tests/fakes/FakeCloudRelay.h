#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/NodePeer.h"
#include "fakes/TestCertificate.h"

namespace orv::fakes {

// The session relay of tests/peers/cloud-relay on 127.0.0.1 with TLS from an authority made
// for the test, and the player peers that join its sessions. Clients trust `caFile()`.
class FakeCloudRelay {
public:
    // Null, with the reason, when the peer cannot start.
    static std::unique_ptr<FakeCloudRelay> start(std::string* whyNot,
                                                 const std::string& names = "DNS:localhost,IP:127.0.0.1") {
        std::unique_ptr<FakeCloudRelay> rig(new FakeCloudRelay());
        char pattern[] = "/tmp/orv-relay-XXXXXX";
        if (!mkdtemp(pattern)) {
            if (whyNot) *whyNot = "no temporary folder";
            return nullptr;
        }
        rig->dir_ = pattern;
        const auto chain = TestCertificateChain::create(names);
        std::ofstream(rig->dir_ / "ca.pem") << chain.authorityPem;
        std::ofstream(rig->dir_ / "cert.pem") << chain.certPem;
        std::ofstream(rig->dir_ / "key.pem") << chain.keyPem;
        rig->port_ = freePort();
        if (!rig->launch(whyNot)) return nullptr;
        return rig;
    }

    ~FakeCloudRelay() {
        relay_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    uint16_t port() const { return port_; }
    std::string endpoint() const { return "wss://localhost:" + std::to_string(port_); }
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    std::filesystem::path dir() const { return dir_; }
    NodeScriptPeer& relay() { return *relay_; }
    // The relay goes away: every connection drops at once.
    void kill() { relay_->kill(); }
    // After `kill`: the relay is back at the same address, knowing no one. Like a real relay it
    // never hands out a connection id of its former run ("r1c1", "r1c2", ... after the first).
    bool restart(std::string* whyNot) { return launch(whyNot); }

    struct Player {
        std::string session;
        std::string role = "player";
        std::string uuid = "relay-player-1";
        bool cmaf = true;
        std::string proxyrequired = "no";
        std::string name = "Relay Player";
        std::string manufacturer = "Test";
        std::string out;  // where the media goes, empty: nowhere
    };
    std::unique_ptr<NodeScriptPeer> startPlayer(const Player& p, std::string* whyNot) const {
        std::vector<std::string> args = {"--url", endpoint(), "--ca", caFile(), "--session", p.session,
                                         "--role", p.role, "--uuid", p.uuid, "--cmaf", p.cmaf ? "yes" : "no",
                                         "--proxyrequired", p.proxyrequired, "--name", p.name,
                                         "--manufacturer", p.manufacturer};
        if (!p.out.empty()) {
            args.push_back("--out");
            args.push_back(p.out);
        }
        return NodeScriptPeer::start("cloud-relay", "player.js", args, "open", "ws", whyNot);
    }

private:
    FakeCloudRelay() = default;
    bool launch(std::string* whyNot) {
        const std::string idPrefix = launches_ == 0 ? "c" : "r" + std::to_string(launches_) + "c";
        ++launches_;
        relay_ = NodeScriptPeer::start("cloud-relay", "relay.js",
                                       {"--port", std::to_string(port_), "--cert", (dir_ / "cert.pem").string(),
                                        "--key", (dir_ / "key.pem").string(), "--idprefix", idPrefix},
                                       "listening", "ws", whyNot);
        return relay_ != nullptr;
    }
    static uint16_t freePort() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        return acceptor.local_endpoint().port();
    }

    std::filesystem::path dir_;
    uint16_t port_ = 0;
    int launches_ = 0;
    std::unique_ptr<NodeScriptPeer> relay_;
};

}  // namespace orv::fakes
