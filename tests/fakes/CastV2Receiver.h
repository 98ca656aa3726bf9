#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/WaitUntil.h"

namespace orv::fakes {

// A Cast V2 receiver to test against: tests/peers/castv2-receiver/receiver.js, built on the
// npm castv2 package's TLS server, run by node on 127.0.0.1 with a fresh self-signed
// certificate. It answers like a receiver (heartbeat, LAUNCH, media commands) and reports
// every message it receives; the test can have it send frames of its own.
class CastV2Receiver {
public:
    using Event = nlohmann::json;
    static constexpr std::chrono::seconds kWait = kPatience;

    // Null, with the reason in `whyNot`, when node or the installed package is missing or
    // the peer does not come up. `port` 0: a free one; else that one, as a receiver switched
    // on again comes back where it was.
    static std::unique_ptr<CastV2Receiver> start(std::string* whyNot, uint16_t port = 0);
    ~CastV2Receiver();
    CastV2Receiver(const CastV2Receiver&) = delete;
    CastV2Receiver& operator=(const CastV2Receiver&) = delete;

    uint16_t port() const { return port_; }

    // Sends one command line ({"cmd": ...}, see receiver.js).
    void command(const nlohmann::json& cmd);
    // Command, then waits for the peer to report `doneEvent` ("sent", "set", "closed").
    bool commandAndWait(const nlohmann::json& cmd, const std::string& doneEvent);
    // Frames sent by the peer, as the peer encodes them.
    bool send(const std::string& namespace_, const std::string& source, const std::string& destination,
              const std::string& data);

    // Every event so far, and just the received messages.
    std::vector<Event> events() const;
    std::vector<Event> messages() const;
    // Waits (real time, bounded) until `done` holds for the events so far; gives up at once
    // when the peer has ended its output.
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout = kWait) const;
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = kWait) const;
    bool waitForEvent(const std::string& name, size_t occurrences = 1,
                      std::chrono::milliseconds timeout = kWait) const;

private:
    CastV2Receiver() = default;
    void readLoop();

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    bool ended_ = false;  // the peer's output reached its end
};

}  // namespace orv::fakes
