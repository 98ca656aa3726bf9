#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/NetworkFacts.h"

namespace orv::platform {

// HttpClient on libcurl's multi interface, driven by one worker thread of its own that
// also runs the completions: keep them short and post real work to your own loop.
// Only http and https are spoken, TLS is 1.2 or later with peer verification, and a
// redirect never leaves https for plain http.
class CurlHttpClient final : public HttpClient {
public:
    struct Options {
        // PEM certificates trusted instead of the system's store (tests trust their own).
        std::string caCertificatesPem;
        // This machine's addresses, which a request refusing local targets may not reach
        // either; null: the system's, read on the client's own thread.
        const NetworkFacts* facts = nullptr;
        // Name resolution answered in advance, in curl's CONNECT_TO form
        // "host:port:connect-host:connect-port": tests map names the way a hosts file would.
        std::vector<std::string> connectTo = {};
    };

    CurlHttpClient();
    explicit CurlHttpClient(Options options);
    // Requests still running complete with an error before this returns.
    ~CurlHttpClient() override;

    void send(HttpRequest request, Completion completion) override;
    std::shared_ptr<HttpTransfer> stream(HttpRequest request, HttpStreamEvents events) override;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace orv::platform
