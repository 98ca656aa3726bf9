#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/TestCertificate.h"
#include "fakes/WaitUntil.h"

namespace orv::fakes {

// An HTTP/1.1 server on 127.0.0.1 (a free port), plain or TLS, on a thread of its own. It
// records every request and answers with what the handler returns.
class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        std::string path() const { return target.substr(0, target.find('?')); }
        std::string query() const;
        std::optional<std::string> header(const std::string& name) const;
        // Query items in order, each value percent-decoded on its own.
        std::vector<std::pair<std::string, std::string>> queryItems() const;
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool neverAnswer = false;  // keeps the connection open without a word
        // Sends the head and only this many body bytes, then stalls (or resets the connection).
        std::optional<size_t> cutAfter = std::nullopt;
        bool resetAtCut = false;
    };
    using Handler = std::function<Reply(const Request&)>;

    // With a certificate the server speaks TLS only. `address` is a loopback address.
    explicit LoopbackHttpServer(std::optional<TestCertificate> tls = std::nullopt,
                                std::string address = "127.0.0.1");
    ~LoopbackHttpServer();

    void setHandler(Handler handler);
    uint16_t port() const { return port_; }
    std::string baseUrl() const;

    std::vector<Request> requests() const;
    // Waits in real time for at least n recorded requests.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout = kPatience) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string address_;
    uint16_t port_ = 0;
    bool tls_ = false;
};

// Percent-decodes one query value ("+" stays "+": our clients escape it).
std::string percentDecode(const std::string& text);

}  // namespace orv::fakes
