#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "OVLDLNA/Server/OVLHTTPResponse.h"
#include "OVLDLNA/Server/OVLScreenStreamReader.h"

namespace orv {

class OVLHTTPConnection;
class OVLHLSClient;
class OVLHLSClientContext;
class OVLReceiverHeaderRules;

// The live screen as MPEG-TS for one connection of a client context: pulls from the SDK
// delegate into the context's shared output and serves the connection from its own
// position there. Packet form, chunking, end and DLNA headers follow the receiver kind.
class OVLScreenClientResponse final : public OVLHTTPResponse {
public:
    // The context is looked up in `contexts` at each read: once the playback closes it, the
    // stream ends.
    OVLScreenClientResponse(std::shared_ptr<OVLHLSClient> contexts, std::string contextID,
                            const std::shared_ptr<OVLHTTPConnection>& connection,
                            bool resetPosition, std::shared_ptr<OVLStreamingDelegate> delegate,
                            std::shared_ptr<OVLReceiverHeaderRules> receiverRules);

    uint64_t contentLength() override { return kUnboundedLength; }
    uint64_t offset() override { return 0; }
    void setOffset(uint64_t) override {}
    platform::Bytes readDataOfLength(uint64_t length) override;
    bool isDone() override;
    std::map<std::string, std::string> httpHeaders() override;
    bool isChunked() override;
    void connectionDidClose() override;

    const std::string& contextID() const { return contextID_; }

    // 188 -> 192 bytes: four zero bytes, then the packet.
    static platform::Bytes processTSFrame(const uint8_t* packet);
    // Whole packets in their 192-byte form; a trailing piece shorter than a packet is dropped.
    static platform::Bytes timestampedPackets(const platform::Bytes& data);

private:
    std::string currentRendererAlias() const;
    void didReadData(platform::Bytes data, bool processPackets);

    const std::shared_ptr<OVLHLSClient> contexts_;
    const std::string contextID_;
    const std::shared_ptr<OVLReceiverHeaderRules> receiverRules_;
    std::mutex mutex_;
    std::weak_ptr<OVLHTTPConnection> connection_;
    OVLScreenStreamReader reader_;
    bool contextGone_ = false;  // strand only
};

}  // namespace orv
