#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// A local HTTP server that, like the real one, really listens: on 127.0.0.1, on the first
// port of its range that it can bind, holding that port until stopped. Every request gets
// an empty answer with the configured status.
class FakeHTTPServer final : public OVLHTTPServerInterface {
public:
    FakeHTTPServer(uint16_t firstPort, uint16_t lastPort, std::shared_ptr<CallLog> log,
                   int answerStatus = 200);
    ~FakeHTTPServer() override;

    bool start(std::string* error) override;
    bool stop() override;
    std::string serverURL() const override;
    uint16_t port() const override;
    void setDocumentRoot(std::string root) override;
    std::optional<std::string> URLForLocalPath(const std::string& path) override;

    bool isListening() const;
    size_t starts() const;
    // The status of the answers from now on.
    void setAnswerStatus(int status);
    // A port the system calls free right now.
    static uint16_t freeLoopbackPort();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    const uint16_t firstPort_;
    const uint16_t lastPort_;
    std::shared_ptr<CallLog> log_;

    mutable std::mutex mutex_;
    uint16_t port_ = 0;
    size_t starts_ = 0;
    std::string documentRoot_;
};

}  // namespace orv::fakes
