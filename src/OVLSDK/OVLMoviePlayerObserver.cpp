/*
 * Turns a play request into a one-item playlist and broadcasts it, and keeps mutex-guarded state
 * for an embedded web-video player. transferPlaybackToCurrentRenderer first maps a file URL to a
 * URL from the local HTTP server. It then either reuses the stored standalone playlist or builds
 * and stores a new one, tells the SDK a play is starting, and posts the playlist. Both timers are
 * scheduled on the main loop and hold only a weak reference back. They are cancelled by taking the
 * handle out under the lock and posting the cancel to that loop.
 */
#include "OVLSDK/OVLMoviePlayerObserver.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <filesystem>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

// The decoded path of a URL; empty when it does not parse.
std::string decodedPath(const std::string& url) {
    // parse_uri_reference accepts relative references as well as absolute URLs, and the path comes
    // back percent-decoded, so "a%20b.mp4" becomes "a b.mp4".
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return {};
    return std::string(parsed->path());
}

using platform::lastPathComponent;

std::string pathExtension(const std::string& path) {
    const std::string last = lastPathComponent(path);
    // A dot at position 0 counts as no extension, so ".hidden" gives an empty string, while
    // "a.b.mp4" gives "mp4".
    const auto dot = last.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
}

// The absolute path of a file URL, or nothing for any other URL.
std::optional<std::string> absoluteFilePath(const std::string& url) {
    // parse_uri requires a scheme, so relative references fail here; only a file URL whose decoded
    // path begins with a slash is returned.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme() != "file") return std::nullopt;
    std::string path = parsed->path();
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path;
}

}  // namespace

std::shared_ptr<OVLMoviePlayerObserver> OVLMoviePlayerObserver::create(std::weak_ptr<OVLServiceManager> services,
                                                                       std::weak_ptr<OrvanellePrivate> sdk,
                                                                       platform::RunLoop& mainLoop,
                                                                       std::shared_ptr<OVLNotifications> notifications) {
    // A missing gateway is rejected here, since every play posts through it without a further
    // check.
    if (!notifications) throw std::invalid_argument("OVLMoviePlayerObserver: no notifications gateway");
    // Built with new because the constructor is private; being owned by a shared_ptr is what lets
    // weak_from_this work in the timer callbacks.
    return std::shared_ptr<OVLMoviePlayerObserver>(
        new OVLMoviePlayerObserver(std::move(services), std::move(sdk), mainLoop, std::move(notifications)));
}

OVLMoviePlayerObserver::OVLMoviePlayerObserver(std::weak_ptr<OVLServiceManager> services,
                                               std::weak_ptr<OrvanellePrivate> sdk, platform::RunLoop& mainLoop,
                                               std::shared_ptr<OVLNotifications> notifications)
    : services_(std::move(services)), sdk_(std::move(sdk)), mainLoop_(mainLoop), notifications_(std::move(notifications)) {}

bool OVLMoviePlayerObserver::automaticDevicePicker() const {
    const auto sdk = sdk_.lock();
    return sdk && sdk->automaticDevicePicker();
}

std::shared_ptr<OVLMediaPlayList> OVLMoviePlayerObserver::mediaPlayListWithURL(
    const std::string& url, double playbackTime, double duration, const std::string& title,
    const std::shared_ptr<const OVLPlaybackOptions>& options) {
    // An empty URL gives an item with no URI, and the duration is truncated toward zero, so 12.9
    // becomes 12.
    auto item = OVLMediaItem::initWithUri(url.empty() ? std::nullopt : std::optional<std::string>(url), title,
                                          static_cast<int64_t>(duration));
    item->setObjectID(url);
    item->setPlaybackOptions(options);
    // The check is case-sensitive and runs on the raw URL, so only a lowercase "jpg" extension
    // makes a photo; "JPG" or text after it, such as a query, leads to the video branch.
    if (pathExtension(url) == "jpg") {
        item->setFilename("plaatje.jpg");
        item->setMediaType(OVLMediaType::Photo);
    } else {
        // The placeholder name stays unless the decoded last component has an extension; a URL
        // ending in "clip%20one.mp4" gives the name "clip one.mp4".
        item->setFilename("dummy.ts");
        const std::string last = lastPathComponent(decodedPath(url));
        if (!pathExtension(last).empty()) item->setFilename(last);
        item->setMediaType(OVLMediaType::Video);
    }

    auto playlist = OVLMediaPlayList::init();
    // The playlist holds just this item, starts at index 0 with seekAtStart on, and begins at
    // playbackTime; the options are set on both the item and the playlist.
    playlist->addItem(item, true);
    playlist->setPlaylistType(0);
    playlist->setSeekAtStart(true);
    playlist->setCurrentMediaIndex(0);
    playlist->setCurrentTrackPosition(playbackTime);
    playlist->setPlaybackOptions(options);
    playlist->setAllItems();
    return playlist;
}

void OVLMoviePlayerObserver::transferPlaybackToCurrentRenderer(
    const std::string& url, double playbackTime, double duration, const std::string& /*location*/,
    const std::shared_ptr<const OVLPlaybackOptions>& options) {
    // Any URL that is not an absolute file URL is passed on unchanged.
    std::string playURL = url;
    if (auto path = absoluteFilePath(url)) {
        // Cleared first, so if the server cannot map the file the item gets no URI instead of the
        // local file URL.
        playURL.clear();
        const auto services = services_.lock();
        if (auto server = services ? services->httpServer() : nullptr) {
            // The file's own folder as root keeps its name in the URL; only the file itself
            // is registered, so nothing else of the folder becomes reachable.
            server->setDocumentRoot(std::filesystem::path(*path).parent_path().string());
            if (auto served = server->URLForLocalPath(*path)) playURL = *served;
        } else {
            // Without a service manager or an HTTP server, the file URL is kept as given.
            playURL = url;
        }
    }

    std::shared_ptr<OVLMediaPlayList> playlist;
    // In standalone mode the stored playlist is sent as it is, and this request's URL, times and
    // options are not used; otherwise the new playlist replaces the stored one.
    if (standalone()) {
        playlist = standalonePlaylist();
        OVLLogMessage(this, "Playing standalone playlist");
    } else {
        playlist = mediaPlayListWithURL(playURL, playbackTime, duration, kPlaylistTitle, options);
        setStandalonePlaylist(playlist);
    }

    // The SDK is told before the broadcast, and only while it is still alive; the post happens
    // either way.
    if (auto sdk = sdk_.lock()) sdk->willStartPlayURL();
    notifications_->Post(OVL_SET_RENDERER_PLAYLIST, playlist);
}

void OVLMoviePlayerObserver::setStandalone(bool standalone) {
    std::lock_guard lock(mutex_);
    standalone_ = standalone;
}

bool OVLMoviePlayerObserver::standalone() const {
    std::lock_guard lock(mutex_);
    return standalone_;
}

std::shared_ptr<OVLMediaPlayList> OVLMoviePlayerObserver::standalonePlaylist() const {
    std::lock_guard lock(mutex_);
    return standalonePlaylist_;
}

void OVLMoviePlayerObserver::setStandalonePlaylist(std::shared_ptr<OVLMediaPlayList> playlist) {
    std::lock_guard lock(mutex_);
    standalonePlaylist_ = std::move(playlist);
}

// ---- embedded web-video player state -----------------------------------------------------

void OVLMoviePlayerObserver::setContext(int32_t context) {
    std::lock_guard lock(mutex_);
    // Each set keeps the previous value: from the initial -1, setContext(3) then setContext(5)
    // leaves context 5 and oldContext 3.
    oldContext_ = context_;
    context_ = context;
}

int32_t OVLMoviePlayerObserver::context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

int32_t OVLMoviePlayerObserver::oldContext() const {
    std::lock_guard lock(mutex_);
    return oldContext_;
}

int32_t OVLMoviePlayerObserver::playerState() const {
    std::lock_guard lock(mutex_);
    return playerState_;
}

void OVLMoviePlayerObserver::setNewPlayerState(int32_t state) {
    std::lock_guard lock(mutex_);
    playerState_ = state;
}

std::optional<std::string> OVLMoviePlayerObserver::testURL() const {
    std::lock_guard lock(mutex_);
    return testURL_;
}

void OVLMoviePlayerObserver::setTestURL(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    testURL_ = std::move(url);
}

bool OVLMoviePlayerObserver::willReloadWebViewAutomatically() const {
    std::lock_guard lock(mutex_);
    return willReloadWebViewAutomatically_;
}

bool OVLMoviePlayerObserver::controlsVisible() const {
    std::lock_guard lock(mutex_);
    return controlsVisible_;
}

void OVLMoviePlayerObserver::orvanelleDidCancelDeviceSelection() {
    OVLLogMessage(this, "orvanelleDidCancelDeviceSelection PLAY");
    stopWebViewReloadTimer();
}

void OVLMoviePlayerObserver::willReloadWebViewAutomatically() {
    OVLLogMessage(this, "willReloadWebViewAutomatically");
    startWebViewReloadTimer();
}

void OVLMoviePlayerObserver::startWebViewReloadTimer() {
    // Cancels any pending reload timer first, so a restart replaces it instead of scheduling a
    // second one.
    stopWebViewReloadTimer();
    // The callback holds only a weak reference, so a timer firing after the observer is gone does
    // nothing.
    auto timer = mainLoop_.scheduleAfter(kWebViewReloadInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->webViewReloadTimerTimeout();
    });
    // The handle and flag are stored together under the lock after scheduling, so scheduling
    // itself runs without the mutex held.
    std::lock_guard lock(mutex_);
    willReloadWebViewAutomatically_ = true;
    webViewReloadTimer_ = std::move(timer);
}

void OVLMoviePlayerObserver::webViewReloadTimerTimeout() {
    OVLLogMessage(this, "webViewReloadTimerTimeout");
    std::lock_guard lock(mutex_);
    // Clears only the flag; the stored handle stays, so a later stop still posts a cancel for the
    // timer that already fired.
    willReloadWebViewAutomatically_ = false;
}

void OVLMoviePlayerObserver::stopWebViewReloadTimer() {
    platform::TimerHandle timer;
    {
        std::lock_guard lock(mutex_);
        // With no stored timer this returns at once and leaves the flag as it is.
        if (!webViewReloadTimer_) return;
        willReloadWebViewAutomatically_ = false;
        timer = std::exchange(webViewReloadTimer_, {});
    }
    // The handle is taken out under the lock, but the cancel runs later on the main loop, outside
    // the mutex.
    mainLoop_.post([timer] { timer.cancel(); });
}

void OVLMoviePlayerObserver::startPauseTimer() {
    // The zero-delay timer's only effect when it fires is to stop and forget itself through
    // pauseTimerTimeout.
    stopPauseTimer();
    // Fires at once, as the original's timer was created already due.
    auto timer = mainLoop_.scheduleAfter(std::chrono::seconds(0), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pauseTimerTimeout();
    });
    std::lock_guard lock(mutex_);
    pauseTimer_ = std::move(timer);
}

void OVLMoviePlayerObserver::pauseTimerTimeout() { stopPauseTimer(); }

void OVLMoviePlayerObserver::stopPauseTimer() {
    platform::TimerHandle timer;
    {
        std::lock_guard lock(mutex_);
        if (!pauseTimer_) return;
        timer = std::exchange(pauseTimer_, {});
    }
    mainLoop_.post([timer] { timer.cancel(); });
}

// Forwards with no URL to the two-argument overload, whose body is empty.
void OVLMoviePlayerObserver::setMoviePlayerCurrentTime(double time) { setMoviePlayerCurrentTime(time, std::nullopt); }

void OVLMoviePlayerObserver::removeWebViewControls() {
    OVLLogMessage(this, "All UIWebViews players removed");
    // Resets the player state to 0 before dropping the player URL; the two steps take the lock
    // separately.
    setNewPlayerState(0);
    clearWebViewVariables();
}

void OVLMoviePlayerObserver::clearWebViewVariables() {
    std::lock_guard lock(mutex_);
    webViewPlayerURL_.reset();
}

void OVLMoviePlayerObserver::disableOrvanelleButtonForWebView() {
    OVLLogMessage(this, "disableOrvanelleButtonForWebView");
    clearWebViewVariables();
}

}  // namespace orv
