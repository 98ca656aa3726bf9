#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/DataBuffer.h"
#include "OVLDLNA/HLS/OVLHLSPlaylist.h"
#include "platform/HttpClient.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class OVLHTTPConnection;
class OVLHLSStreamReader;

namespace platform {
class UserDefaults;
}

// Failures of a proxied playback: 1 no playlist, 2 segment before the window, 3 segment
// after the end of an ended playlist.
struct OVLHLSError {
    std::string domain = "com.orvanelle.HLSClient";
    int64_t code = 0;
};

// One proxied playback the local server streams to a receiver: its identifier, the DLNA
// fields for that receiver, and a shared output that every HTTP connection of the playback
// reads from its own position.
class OVLHLSClientContext : public std::enable_shared_from_this<OVLHLSClientContext> {
public:
    static constexpr uint64_t kSharedOutputTrimBytes = 100'000'000;

    using OpenCompletion = std::function<void(std::optional<OVLHLSError>)>;
    using SegmentHandler = std::function<void(std::shared_ptr<OVLHLSPlaylistItem>, std::optional<OVLHLSError>)>;
    static constexpr std::chrono::milliseconds kPlaylistLoadTimeout{5000};
    // Masters nested deeper than this are refused: a playlist that lists itself would
    // otherwise be loaded for ever.
    static constexpr int kMaxPlaylistLevels = 4;

    // Which variant of a master is followed: 0 (or unset) the second best, 1 the middle one,
    // else the first listed.
    static constexpr const char* kBandwidthSettingKey = "HLSBandWidth_Setting";

    // Playlists and segments are loaded through `http`; the variant setting is read from
    // `settings`, which outlives the context (none: the second best).
    OVLHLSClientContext(std::string playlistURL, std::shared_ptr<platform::HttpClient> http,
                        platform::UserDefaults* settings = nullptr);
    ~OVLHLSClientContext();

    // Where loads complete, reloads wait and lookups run; by default a queue of the
    // context's own. Each of those tasks holds the context while it runs, so only a context
    // owned by a shared pointer loads, and its last owner may let it go on that queue.
    void setQueue(platform::RunLoop* queue);

    // Loads the playlist, descends from a master to one variant and follows the live
    // playlist from then on.
    void openWithCompletionBlock(OpenCompletion completion);
    // For receivers that play HLS themselves: loads the playlist once and keeps it as it is,
    // without choosing a variant or reloading.
    void openNativeHLS(OpenCompletion completion);
    // The reader that re-packs this playback's segments; made on first use. Only a context
    // owned by a shared pointer has one.
    std::shared_ptr<OVLHLSStreamReader> streamReader();
    std::shared_ptr<OVLHLSPlaylist> playlist() const;
    int64_t currentMediaSequence() const;
    int64_t currentStreamIndex() const;
    // Answers at once inside the window or for a number that can never come; a number
    // ahead of a live window waits for the reload that brings it (one wait at a time).
    void mediaSegmentWithMediaSequence(int64_t n, SegmentHandler handler);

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
    // Runs in each of those tasks once it holds the context, before it acts.
    void setTaskHoldForTesting(std::function<void()> hold);

private:
    struct ReadPosition {
        uint64_t offset = 0;
        std::weak_ptr<OVLHTTPConnection> connection;
    };
    void trimLocked();
    std::weak_ptr<OVLHLSClientContext> taskOwner();
    void taskStarted();
    std::shared_ptr<platform::RunLoop> queue();
    void loadPlaylistWithURL(const std::string& url,
                             std::function<void(std::shared_ptr<OVLHLSPlaylist>, std::optional<OVLHLSError>)> done);
    void openWithPlaylist(std::shared_ptr<OVLHLSPlaylist> playlist, OpenCompletion completion, int level = 1);
    std::string currentStreamPlaylistURL() const;
    void schedulePlaylistReloadWithMinimumInitialDelay(bool minimumInitialDelay);
    void reloadStreamPlaylist();
    void installPlaylist(std::shared_ptr<OVLHLSPlaylist> playlist);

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

    const std::shared_ptr<platform::HttpClient> httpClient_;
    platform::UserDefaults* const settings_;
    std::shared_ptr<platform::RunLoop> queue_;  // loads in flight keep it alive
    std::shared_ptr<OVLHLSPlaylist> playlist_;
    std::shared_ptr<OVLHLSPlaylist> variantPlaylist_;
    int64_t currentStreamIndex_ = -1;
    std::function<bool()> playlistReloadHandler_;  // the pending segment wait
    std::shared_ptr<OVLHLSStreamReader> streamReader_;
    platform::TimerHandle reloadTimer_;  // holds the context weakly: dropping it runs nothing of ours
    std::function<void()> taskHold_;
};

}  // namespace orv
