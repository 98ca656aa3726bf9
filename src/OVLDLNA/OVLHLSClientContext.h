#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/DataBuffer.h"
#include "platform/Value.h"

namespace orv {

class OVLHTTPConnection;

// One proxied playback the local server streams to a receiver: its identifier, the DLNA
// fields for that receiver, and a shared output that every HTTP connection of the playback
// reads from its own position.
class OVLHLSClientContext {
public:
    static constexpr uint64_t kSharedOutputTrimBytes = 100'000'000;

    explicit OVLHLSClientContext(std::string playlistURL);
    ~OVLHLSClientContext();

    std::string contextID() const;
    void setContextID(std::string contextID);
    const std::string& playlistURL() const { return playlistURL_; }
    std::string rendererAlias() const;
    void setRendererAlias(std::string alias);
    bool shouldResetForEachConnection() const;
    void setShouldResetForEachConnection(bool reset);

    // Shared output. Past the trim size, bytes every live reader has passed are dropped
    // before the append.
    void putData(const platform::Bytes& data);
    std::optional<platform::Bytes> availableDataForConnection(const std::shared_ptr<OVLHTTPConnection>& connection,
                                                              uint64_t maxLength);
    uint64_t bufferedLength() const { return streamData_.length(); }

    void addConnection(const std::shared_ptr<OVLHTTPConnection>& connection);
    size_t connectionCount() const;

    // DLNA fields for the receiver.
    std::string httpContentType() const { return "video/vnd.dlna.mpeg-tts"; }
    std::string didlContentType() const;
    std::string protocolInfo() const;
    std::string contentFeatures() const { return "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"; }
    std::optional<uint64_t> contentLength() const { return std::nullopt; }

    // Stops every connection reading the playback and drops the output.
    void close();
    bool isClosed() const;

    void setTrimBytesForTesting(uint64_t bytes) { trimBytes_ = bytes; }

private:
    struct ReadPosition {
        uint64_t offset = 0;
        std::weak_ptr<OVLHTTPConnection> connection;
    };
    void trimLocked();

    const std::string playlistURL_;
    mutable std::mutex mutex_;
    std::string contextID_;
    std::string rendererAlias_;
    bool shouldResetForEachConnection_ = false;
    bool closed_ = false;
    uint64_t trimBytes_ = kSharedOutputTrimBytes;
    DataBuffer streamData_;
    std::map<std::string, ReadPosition> connectionDataPointers_;  // by connection sequence id
    std::vector<std::weak_ptr<OVLHTTPConnection>> connections_;
};

}  // namespace orv
