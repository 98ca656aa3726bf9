#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "OVLDLNA/Families/ReceiverApp/ReceiverAppDevice.h"
#include "OVLModel/OVLRendererDevice.h"
#include "fakes/WaitUntil.h"
#include "platform/ManualRunLoop.h"

namespace orv::fakes {

// A listener that holds a port on an address, as another program would.
class HeldPort {
public:
    HeldPort(uint16_t port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    }
    ~HeldPort() { ::close(fd_); }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

// `count` neighbouring ports below the ephemeral range, all held until released.
struct PortRun {
    uint16_t first = 0;
    std::vector<std::unique_ptr<HeldPort>> held;
    explicit PortRun(int count) {
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200; ++attempt) {
            first = static_cast<uint16_t>(20000 + random() % 12000);
            held.clear();
            for (int i = 0; i < count; ++i) {
                auto port = std::make_unique<HeldPort>(static_cast<uint16_t>(first + i));
                if (!port->held()) break;
                held.push_back(std::move(port));
            }
            if (int(held.size()) == count) return;
        }
        ADD_FAILURE() << "no " << count << " neighbouring free ports";
    }
    void releaseFrom(int index) { held.resize(size_t(index)); }
};

// A receiver-app record that keeps what the websocket server hands it.
class RecordingReceiverApp final : public OVLRendererDevice, public ReceiverAppDevice {
public:
    RecordingReceiverApp(std::string uuid, std::string host, OVLRendererKind kind = OVLRendererKind::ReceiverApp) {
        setUuid(std::move(uuid));
        setHost(std::move(host));
        setMrType(kind);
    }
    OVLRendererKind mrType() const override { return storedMrType(); }
    std::string receiverAppHost() const override { return host().value_or(""); }
    void processMessage(const platform::ValueDictionary& message) override { messages.push_back(message); }
    void wsServerSocketClosed() override { ++socketClosed; }
    void socketServerReady() override { ++serverReady; }
    bool restartsServerOnFail() const override { return lgApp; }
    bool isReceiverAppLaunched() const override { return launched; }

    std::vector<platform::ValueDictionary> messages;
    int socketClosed = 0;
    int serverReady = 0;
    bool lgApp = false;    // an LG app, whose failing connection may restart the server
    bool launched = false;
};

// Runs the main loop until `condition` holds (real time: the peers are other processes).
template <class F>
bool pumpUntil(platform::ManualRunLoop& loop, F condition, std::chrono::milliseconds limit = kPatience) {
    return waitUntil(
        [&] {
            loop.runUntilIdle();
            return condition();
        },
        limit);
}

// Everything `app` (a PythonPeer running receiver-app/app.py) sent before has been routed once
// the server answered a ping sent after it: the server reads that ping only when the main loop
// has handled the texts before it, so the loop is run while waiting.
template <class Peer>
bool routedSoFar(Peer& app, platform::ManualRunLoop& loop) {
    if (!app.command({{"cmd", "send"}, {"text", "__ping__"}})) return false;
    const auto pong = [](const std::string& text) { return text == "__pong__"; };
    if (!pumpUntil(loop, [&] { return app.waitForText(pong, std::chrono::milliseconds(20)).has_value(); },
                   std::chrono::seconds(10)))
        return false;
    loop.runUntilIdle();
    return true;
}

}  // namespace orv::fakes
