/*
 * Streams the live transport stream to one connection with no fixed length. Each read first takes
 * bytes the client context already holds for this connection; when there are none, it starts a
 * pull through the reader and answers empty. The pull's completion stores the data in the context
 * and wakes the connection to read again. The connection is held weakly under a mutex because
 * connectionDidClose can clear it while a pull completes on the reader's queue.
 */
#include "OVLDLNA/Server/OVLScreenClientResponse.h"

#include <cstring>

#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"
#include "OVLDLNA/Server/OVLReceiverHeaderRules.h"
#include "OVLModel/OVLReceiverKinds.h"

namespace orv {

namespace {
// One MPEG-TS packet; the timestamped form adds four bytes, giving 192.
constexpr size_t kPacket = 188;
}

OVLScreenClientResponse::OVLScreenClientResponse(std::shared_ptr<OVLHLSClient> contexts, std::string contextID,
                                                 const std::shared_ptr<OVLHTTPConnection>& connection,
                                                 bool resetPosition, std::shared_ptr<OVLStreamingDelegate> delegate,
                                                 std::shared_ptr<OVLReceiverHeaderRules> receiverRules)
    : contexts_(std::move(contexts)),
      contextID_(std::move(contextID)),
      receiverRules_(std::move(receiverRules)),
      connection_(connection),
      reader_(contexts_->contextWithID(contextID_), std::move(delegate)) {
    // Registering the connection lets the context keep a read position for it in the shared
    // output.
    if (auto context = reader_.clientContext(); context && connection) context->addConnection(connection);
    if (resetPosition) reader_.resetStream();
}

std::string OVLScreenClientResponse::currentRendererAlias() const {
    return receiverRules_ ? receiverRules_->currentRendererAlias() : std::string();
}

platform::Bytes OVLScreenClientResponse::processTSFrame(const uint8_t* packet) {
    platform::Bytes out(4 + kPacket, 0);
    std::memcpy(out.data() + 4, packet, kPacket);
    return out;
}

platform::Bytes OVLScreenClientResponse::timestampedPackets(const platform::Bytes& data) {
    platform::Bytes out;
    // Room for whole packets only: 400 bytes hold two packets and reserve 384; the loop bound
    // stops before the 24-byte remainder.
    out.reserve(data.size() / kPacket * (kPacket + 4));
    for (size_t i = 0; i + kPacket <= data.size(); i += kPacket) {
        auto frame = processTSFrame(data.data() + i);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

platform::Bytes OVLScreenClientResponse::readDataOfLength(uint64_t length) {
    auto context = contexts_->contextWithID(contextID_);
    std::shared_ptr<OVLHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_.lock();
    }
    if (!context || context->isClosed()) {
        // The playback ended: the stream ends rather than pulling into nowhere.
        contextGone_ = true;
        return {};
    }
    // A pull starts only when the context has nothing for this connection.
    if (auto data = context->availableDataForConnection(connection, length)) return std::move(*data);
    // The completion keeps the response alive until the pull answers, even if the connection
    // closes first.
    auto self = std::static_pointer_cast<OVLScreenClientResponse>(shared_from_this());
    reader_.readDataOfLength(length, [self](platform::Bytes data, bool processPackets) {
        self->didReadData(std::move(data), processPackets);
    });
    // While a pull is outstanding the reader asks nothing more, so such reads just answer empty;
    // isDone reports the end separately.
    return {};
}

void OVLScreenClientResponse::didReadData(platform::Bytes data, bool processPackets) {
    // The pull's flag decides whether each packet gets its four-byte prefix before buffering.
    if (auto context = contexts_->contextWithID(contextID_))
        context->putData(processPackets ? timestampedPackets(data) : data);
    std::shared_ptr<OVLHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_.lock();
    }
    // Wakes the connection, whose next read finds the data in the context.
    if (connection) connection->responseHasAvailableData(shared_from_this());
}

bool OVLScreenClientResponse::isDone() {
    if (contextGone_) return true;
    // Only receiver kinds flagged doneWhenStreamIdle end on an idle stream; others keep waiting.
    if (OVLReceiverKinds::kind(currentRendererAlias()).transportStream.doneWhenStreamIdle && reader_.isIdle()) {
        OVLLogMessage(this, "Stopped mirroring called return isDone as YES");
        return true;
    }
    return false;
}

bool OVLScreenClientResponse::isChunked() {
    return OVLReceiverKinds::kind(currentRendererAlias()).transportStream.chunked;
}

std::map<std::string, std::string> OVLScreenClientResponse::httpHeaders() {
    std::map<std::string, std::string> headers = {
        {"Content-type", "video/vnd.dlna.mpeg-tts"},
        {"Cache-Control", "no-store, no-cache, must-revalidate"},
    };
    if (OVLReceiverKinds::kind(currentRendererAlias()).transportStream.sendsContentFeatures)
        headers["contentFeatures.dlna.org"] = "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000";
    return headers;
}

void OVLScreenClientResponse::connectionDidClose() {
    std::lock_guard lock(mutex_);
    connection_.reset();
}

}  // namespace orv
