/*
 * Declares the response for one HTTP request of a proxied HLS playback. It owns the stream reader
 * but only watches the context and the connection, and it buffers bytes that arrive between the
 * connection's reads.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/Server/OVLHTTPResponse.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLHTTPConnection;
class OVLHLSClient;
class OVLHLSClientContext;
class OVLHLSStreamReader;

// "/hls/<context>": the context's segments as one endless stream of 192-byte units, read
// at the stream reader's pace; a finished playlist ends the body.
class OVLHLSClientResponse final : public OVLHTTPResponse {
public:
    // Empty when no such context is registered.
    static std::shared_ptr<OVLHLSClientResponse> create(const OVLHLSClient& contexts, const std::string& contextID,
                                                        const std::shared_ptr<OVLHTTPConnection>& connection,
                                                        bool resetPostion, platform::RunLoop* timerLoop);

    OVLHLSClientResponse(std::shared_ptr<OVLHLSClientContext> context, std::shared_ptr<OVLHLSStreamReader> reader,
                         const std::shared_ptr<OVLHTTPConnection>& connection, platform::RunLoop* timerLoop);

    // An unbounded length, a fixed offset of zero and an ignored setOffset mean the body cannot be
    // sought.
    uint64_t contentLength() override { return kUnboundedLength; }
    uint64_t offset() override { return 0; }
    void setOffset(uint64_t) override {}
    platform::Bytes readDataOfLength(uint64_t length) override;
    bool isDone() override;
    std::map<std::string, std::string> httpHeaders() override;
    void connectionDidClose() override;

private:
    void didRead(platform::Bytes data);

    // Weak: the response does not keep the playback alive.
    std::weak_ptr<OVLHLSClientContext> context_;
    std::shared_ptr<OVLHLSStreamReader> reader_;
    platform::RunLoop* timerLoop_;
    std::string httpContentType_;
    std::string contentFeatures_;
    std::mutex mutex_;
    std::weak_ptr<OVLHTTPConnection> connection_;
    // Bytes the reader delivered that the connection has not read yet.
    platform::Bytes pendingData_;
    // Set while a reader read is in flight.
    bool reading_ = false;
    // Set once the reader is stopped or finished; done also needs pendingData_ to be empty.
    bool ended_ = false;
};

}  // namespace orv
