/*
 * Holds one HLS playback: the stream data buffered for local connections and the playlist state
 * that feeds it. putData appends stream bytes and trims what every live reader has passed.
 * availableDataForConnection hands each connection, keyed by its sequence id, the bytes after its
 * own offset. The playlist side runs on a serial queue: it loads the root playlist, descends from
 * a master to one variant, installs stream playlists and reloads them on a timer. Segment lookups
 * run on that queue and may wait for the next install. A mutex guards the shared state, and
 * outward calls are made after it is released.
 */
#include "OVLDLNA/HLS/OVLHLSClientContext.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

#include "OVLModel/OVLReceiverKinds.h"
#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLDLNA/HLS/OVLHLSStreamReader.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"
#include "OVLDLNA/Server/OVLRemoteAddressPolicy.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace orv {

namespace {
constexpr uint64_t kMinimumSearchStart = 5'000'000'000;
}

OVLHLSClientContext::OVLHLSClientContext(std::string playlistURL, std::shared_ptr<platform::HttpClient> http,
                                         platform::UserDefaults* settings)
    : playlistURL_(std::move(playlistURL)), httpClient_(std::move(http)), settings_(settings) {
    assert(httpClient_ && "a client context needs an HTTP client");
}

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
    // Receivers whose kind takes HLS as MPEG-4 are told the content is MP4 with a fixed DLNA
    // profile; others get the HTTP content type and "*".
    return OVLReceiverKinds::kind(rendererAlias()).takesHLSAsMPEG4 ? "video/mp4" : httpContentType();
}

std::string OVLHLSClientContext::protocolInfo() const {
    return OVLReceiverKinds::kind(rendererAlias()).takesHLSAsMPEG4
               ? "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;"
               : "*";
}

void OVLHLSClientContext::putData(const platform::Bytes& data) {
    std::lock_guard lock(mutex_);
    // Data arriving after close is dropped.
    if (closed_) return;
    // Trimming runs before the append, once the buffer has grown past trimBytes_, so the new chunk
    // is never trimmed in the same call.
    if (streamData_.length() > trimBytes_) trimLocked();
    streamData_.appendData(data);
}

void OVLHLSClientContext::trimLocked() {
    for (auto it = connectionDataPointers_.begin(); it != connectionDataPointers_.end();) {
        auto connection = it->second.connection.lock();
        // Readers whose connection is gone or dead no longer hold data back.
        if (!connection || connection->isDead()) {
            it = connectionDataPointers_.erase(it);
        } else {
            ++it;
        }
    }
    // Starting the minimum from this cap means one trim clears at most that many bytes, however
    // far the readers have gone.
    uint64_t minimum = kMinimumSearchStart;
    for (const auto& [id, position] : connectionDataPointers_) minimum = std::min(minimum, position.offset);
    // With no live reader the search finds nothing: everything goes, never more.
    minimum = std::min(minimum, streamData_.length());
    // With readers at 300 and 800 in 1000 bytes, the first 300 bytes are cleared and the readers
    // move to 0 and 500.
    streamData_.clearUntil(minimum);
    for (auto& [id, position] : connectionDataPointers_) position.offset -= minimum;
}

std::optional<platform::Bytes> OVLHLSClientContext::availableDataForConnection(
    const std::shared_ptr<OVLHTTPConnection>& connection, uint64_t maxLength) {
    if (!connection) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::string& key = connection->sequenceID();
    uint64_t position = 0;
    if (auto it = connectionDataPointers_.find(key); it != connectionDataPointers_.end()) {
        // A known connection resumes where it stopped.
        position = it->second.offset;
    } else if (!shouldResetForEachConnection_) {
        // A new connection joins at the furthest reader's offset, so it reads live from now; with
        // reset per connection it starts at 0.
        for (const auto& [id, p] : connectionDataPointers_) position = std::max(position, p.offset);
    }
    // Nothing is returned, and no position is recorded, when the reader has caught up or asks for
    // zero bytes.
    if (streamData_.length() <= position || maxLength == 0) return std::nullopt;
    platform::Bytes bytes = streamData_.subdataWithRange(position, maxLength);
    // Example: readers sit at 400 and 900 in 1000 bytes. A newcomer asking for 4096 gets bytes 900
    // to 1000 and is recorded at 1000, with its connection kept for the next trim.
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

std::shared_ptr<OVLHLSStreamReader> OVLHLSClientContext::streamReader() {
    std::lock_guard lock(mutex_);
    // Made lazily and never after close. The reader needs a weak handle to this context, so a
    // context not owned by a shared pointer gets none.
    if (!streamReader_ && !closed_) {
        auto self = weak_from_this();
        if (self.expired()) return nullptr;
        streamReader_ = std::make_shared<OVLHLSStreamReader>(self, httpClient_);
    }
    return streamReader_;
}

void OVLHLSClientContext::close() {
    std::vector<std::weak_ptr<OVLHTTPConnection>> connections;
    std::shared_ptr<OVLHLSStreamReader> reader;
    {
        std::lock_guard lock(mutex_);
        // Everything is detached under the lock, and the reader and connections are stopped after
        // it is released.
        reader = std::move(streamReader_);
        closed_ = true;
        playlist_.reset();  // a pending reload then finds another playlist and ends
        playlistReloadHandler_ = nullptr;
        reloadTimer_.cancel();
        connections.swap(connections_);
        connectionDataPointers_.clear();
        streamData_.clear();
    }
    if (reader) reader->stopReading();
    for (auto& weak : connections) {
        if (auto connection = weak.lock()) connection->stop();
    }
}

}  // namespace orv

// ---- playlist side -------------------------------------------------------------

namespace orv {

namespace {
constexpr double kDefaultReloadDelay = 10.0;
}

void OVLHLSClientContext::setTaskHoldForTesting(std::function<void()> hold) {
    std::lock_guard lock(mutex_);
    taskHold_ = std::move(hold);
}

void OVLHLSClientContext::taskStarted() {
    std::function<void()> hold;
    {
        std::lock_guard lock(mutex_);
        hold = taskHold_;
    }
    // The hold runs outside the lock, so a test can block a task without blocking the context.
    if (hold) hold();
}

std::weak_ptr<OVLHLSClientContext> OVLHLSClientContext::taskOwner() {
    std::weak_ptr<OVLHLSClientContext> weak = weak_from_this();
    assert(!weak.expired() && "a context loads only while a shared pointer owns it");
    return weak;
}

void OVLHLSClientContext::setQueue(platform::RunLoop* queue) {
    std::lock_guard lock(mutex_);
    // The aliasing constructor with an empty owner makes a non-owning pointer, so the caller must
    // keep the loop alive as long as this context uses it.
    queue_ = std::shared_ptr<platform::RunLoop>(std::shared_ptr<void>(), queue);
}

std::shared_ptr<platform::RunLoop> OVLHLSClientContext::queue() {
    std::lock_guard lock(mutex_);
    // If no queue was set, the first use makes a private serial queue, so the context's tasks run
    // one after another.
    if (!queue_) queue_ = std::make_shared<platform::SerialQueue>("com.orvanelle.hlsclient");
    return queue_;
}

std::shared_ptr<OVLHLSPlaylist> OVLHLSClientContext::playlist() const {
    std::lock_guard lock(mutex_);
    return playlist_;
}

int64_t OVLHLSClientContext::currentMediaSequence() const {
    auto current = playlist();
    return current ? current->mediaSequence() : 0;
}

int64_t OVLHLSClientContext::currentStreamIndex() const {
    std::lock_guard lock(mutex_);
    return currentStreamIndex_;
}

void OVLHLSClientContext::loadPlaylistWithURL(
    const std::string& url, std::function<void(std::shared_ptr<OVLHLSPlaylist>, std::optional<OVLHLSError>)> done) {
    OVLLogMessage(this, fmt::format("Loading playlist: {}", OVLCommon::URLForLog(url)));
    platform::HttpRequest request;
    request.url = url;
    request.connectTimeout = kPlaylistLoadTimeout;
    request.timeout = kPlaylistLoadTimeout;
    request.maxResponseBytes = OVLHLSPlaylist::kMaxPlaylistBytes;
    // Local targets are judged by the root playlist URL, so every reload and variant follows the
    // root's rule.
    request.refuseLocalTargets = OVLRemoteAddressPolicy::refusesLocalTargetsFor(playlistURL_);
    std::shared_ptr<platform::RunLoop> loop = queue();
    httpClient_->send(std::move(request), [weak = taskOwner(), loop, url, done = std::move(done)](platform::HttpResponse response) {
        // The answer is handled on the context's queue, so done runs in order with the other
        // playlist tasks.
        loop->post([weak, url, done, response = std::move(response)] {
            // Held to the end: the context cannot go while a task of it runs.
            auto self = weak.lock();
            if (!self) return;
            self->taskStarted();
            if (!response.isSuccess()) {
                const std::string reason = response.transportOk() ? fmt::format("HTTP {}", response.status) : response.error;
                OVLLogMessage(self.get(), fmt::format("Failed to load playlist {} ({})", OVLCommon::URLForLog(url), reason));
                done(nullptr, OVLHLSError{"com.orvanelle.HLSClient", 1});
                return;
            }
            // Any successful body is parsed; the caller judges whether it holds a usable playlist.
            auto playlist = std::make_shared<OVLHLSPlaylist>(url, response.body);
            OVLLogMessage(self.get(), fmt::format("Loaded playlist {}\n{} items", playlist->description(),
                                                  playlist->items().size()));
            done(playlist, std::nullopt);
        });
    });
}

void OVLHLSClientContext::openWithCompletionBlock(OpenCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        currentStreamIndex_ = -1;
    }
    // `this` stays valid in the callback because the load's task holds the context while done
    // runs. The load's error is dropped, since a null playlist already fails in openWithPlaylist.
    loadPlaylistWithURL(playlistURL_, [this, completion](std::shared_ptr<OVLHLSPlaylist> playlist,
                                                         std::optional<OVLHLSError>) {
        openWithPlaylist(std::move(playlist), completion);
    });
}

void OVLHLSClientContext::openNativeHLS(OpenCompletion completion) {
    loadPlaylistWithURL(playlistURL_, [this, completion](std::shared_ptr<OVLHLSPlaylist> playlist,
                                                         std::optional<OVLHLSError> error) {
        // The native path installs whatever the root URL returns, with no descent to a variant and
        // no reload timer.
        if (playlist && !isClosed()) {
            std::lock_guard lock(mutex_);
            playlist_ = std::move(playlist);
        } else if (!error) {
            // A playlist that arrives after close is not installed, and the call reports error 1.
            error = OVLHLSError{"com.orvanelle.HLSClient", 1};
        }
        if (completion) completion(error);
    });
}

void OVLHLSClientContext::openWithPlaylist(std::shared_ptr<OVLHLSPlaylist> playlist, OpenCompletion completion,
                                           int level) {
    // Each descent adds a level, so a chain of masters pointing at masters ends after
    // kMaxPlaylistLevels.
    if (!playlist || isClosed() || level > kMaxPlaylistLevels) {
        if (playlist && level > kMaxPlaylistLevels) OVLLogMessage(this, "Too many levels of playlists: giving up");
        if (completion) completion(OVLHLSError{"com.orvanelle.HLSClient", 1});
        return;
    }
    if (playlist->isStreamPlaylist()) {
        OVLLogMessage(this, fmt::format("Found stream playlist: {}", OVLCommon::URLForLog(playlist->URL())));
        {
            std::lock_guard lock(mutex_);
            playlist_ = playlist;
        }
        // The first reload waits about one segment's duration.
        schedulePlaylistReloadWithMinimumInitialDelay(true);
        if (completion) completion(std::nullopt);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (variantPlaylist_) OVLLogMessage(this, "DEBUG: more than 2 levels of playlists!");
        variantPlaylist_ = playlist;
        const int64_t count = int64_t(playlist->items().size());
        const int64_t setting = settings_ ? settings_->integerForKey(kBandwidthSettingKey) : 0;
        // With 5 variants, setting 0 picks index 3, setting 1 picks 1 and any other value picks 0.
        // With one variant, setting 0 gives -1, which is raised to 0.
        int64_t index = setting == 0 ? count - 2 : setting == 1 ? count / 2 - 1 : 0;
        currentStreamIndex_ = std::max<int64_t>(index, 0);
    }
    const std::string url = currentStreamPlaylistURL();
    // With no variants the index is out of range, and the fallback URL is empty unless a stream
    // playlist was installed before.
    if (url.empty()) {
        // A master without variants: nothing to descend to.
        if (completion) completion(OVLHLSError{"com.orvanelle.HLSClient", 1});
        return;
    }
    loadPlaylistWithURL(url, [this, completion, level](std::shared_ptr<OVLHLSPlaylist> next,
                                                       std::optional<OVLHLSError>) {
        openWithPlaylist(std::move(next), completion, level + 1);
    });
}

std::string OVLHLSClientContext::currentStreamPlaylistURL() const {
    std::lock_guard lock(mutex_);
    if (variantPlaylist_ && currentStreamIndex_ >= 0 &&
        currentStreamIndex_ < int64_t(variantPlaylist_->items().size()))
        return variantPlaylist_->items()[size_t(currentStreamIndex_)]->URL();
    return playlist_ ? playlist_->URL() : std::string();
}

void OVLHLSClientContext::schedulePlaylistReloadWithMinimumInitialDelay(bool minimumInitialDelay) {
    auto current = playlist();
    // Playlists marked ENDLIST are never reloaded.
    if (!current || current->isEndlist()) return;
    double delay = 0;
    // After a change, or without a target duration, the wait is the last segment's duration; an
    // unchanged reload waits half the target duration.
    if (minimumInitialDelay || current->targetDuration() == 0) {
        delay = current->items().empty() ? 0.0 : current->items().back()->duration();
    } else {
        delay = double(current->targetDuration()) / 2.0;
    }
    // A target of 6 and a last segment of 5.5 give 5.5 s after a change and 3 s after no change; a
    // computed 0 falls back to 10 s.
    if (delay == 0) delay = kDefaultReloadDelay;
    OVLLogMessage(this, fmt::format("Will reload playlist {} in {:.2f} seconds", OVLCommon::URLForLog(current->URL()),
                                    delay));
    // The timer holds this playlist only weakly, and it does nothing if another playlist has been
    // installed by the time it fires.
    std::weak_ptr<OVLHLSPlaylist> remembered = current;
    auto timer = queue()->scheduleAfter(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
        [weak = taskOwner(), remembered] {
            auto self = weak.lock();
            if (!self) return;
            self->taskStarted();
            auto now = self->playlist();
            if (!now || now != remembered.lock()) {
                OVLLogMessage(self.get(), "Switched playlists.");
                return;
            }
            self->reloadStreamPlaylist();
        });
    std::lock_guard lock(mutex_);
    reloadTimer_ = timer;
}

void OVLHLSClientContext::reloadStreamPlaylist() {
    auto before = playlist();
    loadPlaylistWithURL(currentStreamPlaylistURL(), [this, before](std::shared_ptr<OVLHLSPlaylist> loaded,
                                                                   std::optional<OVLHLSError>) {
        // A late answer after close or after a switch installs nothing.
        if (isClosed() || playlist() != before) return;
        if (!loaded) {
            // A failed reload is retried at once, with no delay between tries.
            reloadStreamPlaylist();
            return;
        }
        // An unchanged playlist is not reinstalled, and the next attempt waits half the target
        // duration.
        if (before && loaded->isEqualToPlaylist(*before)) {
            OVLLogMessage(this, "Playlist did not change! Scheduling a reload.");
            schedulePlaylistReloadWithMinimumInitialDelay(false);
            return;
        }
        installPlaylist(std::move(loaded));
    });
}

void OVLHLSClientContext::installPlaylist(std::shared_ptr<OVLHLSPlaylist> playlist) {
    {
        std::lock_guard lock(mutex_);
        playlist_ = std::move(playlist);
    }
    schedulePlaylistReloadWithMinimumInitialDelay(true);
    std::function<bool()> wait;
    {
        std::lock_guard lock(mutex_);
        wait = playlistReloadHandler_;
    }
    // The handler is called outside the lock and cleared only when it found its segment; otherwise
    // it waits for the next install.
    if (wait && wait()) {
        std::lock_guard lock(mutex_);
        playlistReloadHandler_ = nullptr;
    }
}

void OVLHLSClientContext::mediaSegmentWithMediaSequence(int64_t n, SegmentHandler handler) {
    queue()->post([this, weak = taskOwner(), n, handler = std::move(handler)] {
        auto self = weak.lock();  // keeps `this` for the whole lookup
        if (!self) return;
        taskStarted();
        auto current = playlist();
        if (current && n >= 0 && current->containsSequenceNumber(uint64_t(n))) {
            handler(current->mediaSegmentWithSequenceNumber(uint64_t(n)), std::nullopt);
        } else if (current && n < current->mediaSequence()) {
            handler(nullptr, OVLHLSError{"com.orvanelle.HLSClient", 2});
        } else if (current && current->isEndlist()) {
            handler(nullptr, OVLHLSError{"com.orvanelle.HLSClient", 3});
        } else {
            // Otherwise the handler waits for the next installed playlist. Only one handler waits,
            // and a newer lookup replaces it.
            std::lock_guard lock(mutex_);
            playlistReloadHandler_ = [this, n, handler] {
                auto now = playlist();
                if (!now || n < 0 || !now->containsSequenceNumber(uint64_t(n))) return false;
                handler(now->mediaSegmentWithSequenceNumber(uint64_t(n)), std::nullopt);
                return true;
            };
        }
    });
}

}  // namespace orv
