#pragma once

#include <memory>

#include "OVLDLNA/Server/OVLHTTPResponse.h"

namespace orv {

class OVLHTTPConnectionBase;

// Answers "pong" to a receiver checking that the server is alive.
class OVLPingResponse : public OVLHTTPResponse {
public:
    OVLPingResponse(std::weak_ptr<OVLHTTPConnectionBase> connection, bool chunked)
        : connection_(std::move(connection)), chunked_(chunked) {}

    uint64_t contentLength() override { return 4; }
    uint64_t offset() override { return 0; }
    void setOffset(uint64_t) override {}
    // "pong" whatever length is asked.
    platform::Bytes readDataOfLength(uint64_t length) override;
    bool isDone() override { return doneFlag_; }
    void connectionDidClose() override { connection_.reset(); }

private:
    std::weak_ptr<OVLHTTPConnectionBase> connection_;
    bool doneFlag_ = false;
    [[maybe_unused]] bool chunked_;  // kept, never reported: ping is never chunked
};

}  // namespace orv
