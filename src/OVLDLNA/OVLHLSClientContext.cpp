/*
 * Holds one proxied playback: its identifiers, DLNA fields chosen by renderer alias, and a growing
 * byte buffer. putData appends to that buffer, and every HTTP connection reads it from its own
 * offset, keyed by the connection's sequence ID. All mutable state sits behind mutex_. Trimming
 * happens inside putData and drops only bytes every live reader has passed, while close, also run
 * by the destructor, empties everything and stops the connections.
 */
#include "OVLDLNA/OVLHLSClientContext.h"

#include <algorithm>

#include "OVLDLNA/OVLHTTPConnection.h"

namespace orv {

namespace {
constexpr uint64_t kMinimumSearchStart = 5'000'000'000;
}

OVLHLSClientContext::OVLHLSClientContext(std::string playlistURL) : playlistURL_(std::move(playlistURL)) {}

OVLHLSClientContext::~OVLHLSClientContext() { close(); }

std::string OVLHLSClientContext::contextID() const {
    std::lock_guard lock(mutex_);
    return contextID_;
}

void OVLHLSClientContext::setContextID(std::string contextID) {
    std::lock_guard lock(mutex_);
    contextID_ = std::move(contextID);
}

std::string OVLHLSClientContext::rendererAlias() const {
    std::lock_guard lock(mutex_);
    return rendererAlias_;
}

void OVLHLSClientContext::setRendererAlias(std::string alias) {
    std::lock_guard lock(mutex_);
    rendererAlias_ = std::move(alias);
}

bool OVLHLSClientContext::shouldResetForEachConnection() const {
    std::lock_guard lock(mutex_);
    return shouldResetForEachConnection_;
}

void OVLHLSClientContext::setShouldResetForEachConnection(bool reset) {
    std::lock_guard lock(mutex_);
    shouldResetForEachConnection_ = reset;
}

std::string OVLHLSClientContext::didlContentType() const {
    // Only the alias "SamsungTV" gets an MP4 type here and, below, a fixed DLNA profile; every
    // other receiver gets the transport stream type and "*".
    return rendererAlias() == "SamsungTV" ? "video/mp4" : httpContentType();
}

std::string OVLHLSClientContext::protocolInfo() const {
    return rendererAlias() == "SamsungTV"
               ? "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;"
               : "*";
}

void OVLHLSClientContext::putData(const platform::Bytes& data) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Decided on the length before this append; readers holding the front can leave the buffer
    // above trimBytes_ even after trimming.
    if (streamData_.length() > trimBytes_) trimLocked();
    streamData_.appendData(data);
}

void OVLHLSClientContext::trimLocked() {
    // Entries for expired or dead connections go first, so they never hold back the trim.
    for (auto it = connectionDataPointers_.begin(); it != connectionDataPointers_.end();) {
        auto connection = it->second.connection.lock();
        if (!connection || connection->isDead()) {
            it = connectionDataPointers_.erase(it);
        } else {
            ++it;
        }
    }
    uint64_t minimum = kMinimumSearchStart;
    for (const auto& [id, position] : connectionDataPointers_) minimum = std::min(minimum, position.offset);
    // With no live reader the search finds nothing: everything goes, never more.
    minimum = std::min(minimum, streamData_.length());
    streamData_.clearUntil(minimum);
    // Offsets shift by the dropped amount: readers at 40,000,000 and 70,000,000 in a
    // 101,000,000-byte buffer cause 40,000,000 bytes to be dropped and end at 0 and 30,000,000.
    for (auto& [id, position] : connectionDataPointers_) position.offset -= minimum;
}

std::optional<platform::Bytes> OVLHLSClientContext::availableDataForConnection(
    const std::shared_ptr<OVLHTTPConnection>& connection, uint64_t maxLength) {
    if (!connection) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::string& key = connection->sequenceID();
    uint64_t position = 0;
    if (auto it = connectionDataPointers_.find(key); it != connectionDataPointers_.end()) {
        position = it->second.offset;
    } else if (!shouldResetForEachConnection_) {
        for (const auto& [id, p] : connectionDataPointers_) position = std::max(position, p.offset);
    }
    if (streamData_.length() <= position || maxLength == 0) return std::nullopt;
    platform::Bytes bytes = streamData_.subdataWithRange(position, maxLength);
    // The entry is created or moved only when bytes are returned, advancing by their count.
    connectionDataPointers_[key] = ReadPosition{position + bytes.size(), connection};
    return bytes;
}

void OVLHLSClientContext::addConnection(const std::shared_ptr<OVLHTTPConnection>& connection) {
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
}

size_t OVLHLSClientContext::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool OVLHLSClientContext::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void OVLHLSClientContext::close() {
    std::vector<std::weak_ptr<OVLHTTPConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Connections are swapped out so stop() runs after mutex_ is released; a stop that called
        // back into this context would otherwise deadlock on the non-recursive mutex.
        connections.swap(connections_);
        connectionDataPointers_.clear();
        streamData_.clear();
    }
    for (auto& weak : connections) {
        if (auto connection = weak.lock()) connection->stop();
    }
}

}  // namespace orv
