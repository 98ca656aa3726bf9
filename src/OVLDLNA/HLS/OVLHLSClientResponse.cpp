/*
 * Streams a proxied playback over one HTTP connection by pulling bytes from the context's stream
 * reader. Reads are asynchronous: readDataOfLength starts a reader read and returns nothing. The
 * reader's callback lands in didRead, which stores the bytes and tells the connection data is
 * ready, and the connection's next read hands them out. Only one reader read is in flight at a
 * time, and the body ends once the reader is stopped or finished and every stored byte has been
 * handed out.
 */
#include "OVLDLNA/HLS/OVLHLSClientResponse.h"

#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSStreamReader.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"

namespace orv {

// Also returns empty when the context has no reader; a requested reset comes before prebuffering.
std::shared_ptr<OVLHLSClientResponse> OVLHLSClientResponse::create(const OVLHLSClient& contexts, const std::string& contextID,
                                                                   const std::shared_ptr<OVLHTTPConnection>& connection,
                                                                   bool resetPostion, platform::RunLoop* timerLoop) {
    auto context = contexts.contextWithID(contextID);
    auto reader = context ? context->streamReader() : nullptr;
    if (!reader) return nullptr;
    if (resetPostion) reader->resetConnection();
    reader->prebuffer();
    return std::make_shared<OVLHLSClientResponse>(context, reader, connection, timerLoop);
}

OVLHLSClientResponse::OVLHLSClientResponse(std::shared_ptr<OVLHLSClientContext> context,
                                           std::shared_ptr<OVLHLSStreamReader> reader,
                                           const std::shared_ptr<OVLHTTPConnection>& connection,
                                           platform::RunLoop* timerLoop)
    : context_(context),
      reader_(std::move(reader)),
      timerLoop_(timerLoop),
      httpContentType_(context->httpContentType()),
      contentFeatures_(context->contentFeatures()),
      connection_(connection) {}

platform::Bytes OVLHLSClientResponse::readDataOfLength(uint64_t length) {
    {
        std::lock_guard lock(mutex_);
        if (!pendingData_.empty()) {
            // Never more than asked: the rest waits for the next read.
            const size_t n = size_t(std::min<uint64_t>(length, pendingData_.size()));
            platform::Bytes out(pendingData_.begin(), pendingData_.begin() + long(n));
            pendingData_.erase(pendingData_.begin(), pendingData_.begin() + long(n));
            return out;
        }
        // An empty answer here means wait: either a read is already in flight or the body has
        // ended.
        if (reading_ || ended_) return {};
        if (reader_->isStopped() || reader_->isFinished()) {
            ended_ = true;
            return {};
        }
        reading_ = true;
    }
    // The lock is released before the reader is called because didRead takes the same mutex. The
    // callback holds the response weakly, so a response that has been dropped ignores the data.
    std::weak_ptr<OVLHLSClientResponse> weak = std::static_pointer_cast<OVLHLSClientResponse>(shared_from_this());
    reader_->readDataOfLength(
        length,
        [weak](platform::Bytes data) {
            if (auto self = weak.lock()) self->didRead(std::move(data));
        },
        timerLoop_);
    return {};
}

void OVLHLSClientResponse::didRead(platform::Bytes data) {
    std::shared_ptr<OVLHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        // An empty result from a finished reader ends the body. Any other empty result still wakes
        // the connection, whose next read starts a new reader read.
        if (data.empty() && reader_->isFinished()) ended_ = true;
        pendingData_.insert(pendingData_.end(), data.begin(), data.end());
        connection = connection_.lock();
    }
    // Called after the lock is released, since the connection may read from this response in turn.
    if (connection) connection->responseHasAvailableData(shared_from_this());
}

bool OVLHLSClientResponse::isDone() {
    std::lock_guard lock(mutex_);
    // Bytes stored before the end are still handed out before the response reports done.
    return ended_ && pendingData_.empty();
}

std::map<std::string, std::string> OVLHLSClientResponse::httpHeaders() {
    return {{"Content-type", httpContentType_},
            {"contentFeatures.dlna.org", contentFeatures_},
            {"Cache-Control", "no-store, no-cache, must-revalidate"}};
}

void OVLHLSClientResponse::connectionDidClose() {
    std::lock_guard lock(mutex_);
    // Later reads still complete, but they wake no connection.
    connection_.reset();
}

}  // namespace orv
