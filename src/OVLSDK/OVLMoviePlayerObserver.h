#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/RunLoop.h"

namespace orv {

class OVLMediaPlayList;
class OVLNotifications;
class OVLPlaybackOptions;
class OVLServiceManager;
class OrvanellePrivate;

// Where every play command ends: the URL becomes a media item in a one-item playlist,
// a local file is handed out by the local HTTP server, and the playlist is broadcast as
// OVL_SET_RENDERER_PLAYLIST for the current receiver's renderer to take. Also keeps the
// state of an embedded web-video player that nothing here drives.
class OVLMoviePlayerObserver : public std::enable_shared_from_this<OVLMoviePlayerObserver> {
public:
    static constexpr char kPlaylistTitle[] = "Orvanelle";
    static constexpr std::chrono::seconds kWebViewReloadInterval{15};
    static constexpr std::chrono::seconds kPauseTimerInterval{1};

    // Local files go to `services`' running HTTP server; `sdk` is told of every play and
    // answers whether the device picker is automatic. Both are the root's, which outlives this,
    // as does `mainLoop`, where the timers run.
    static std::shared_ptr<OVLMoviePlayerObserver> create(std::weak_ptr<OVLServiceManager> services,
                                                          std::weak_ptr<OrvanellePrivate> sdk,
                                                          platform::RunLoop& mainLoop,
                                                          std::shared_ptr<OVLNotifications> notifications);
    OVLMoviePlayerObserver(const OVLMoviePlayerObserver&) = delete;
    OVLMoviePlayerObserver& operator=(const OVLMoviePlayerObserver&) = delete;

    static std::shared_ptr<OVLMediaPlayList> mediaPlayListWithURL(
        const std::string& url, double playbackTime, double duration, const std::string& title,
        const std::shared_ptr<const OVLPlaybackOptions>& options);
    // A local file is handed out alone: the server is given exactly that file, never a
    // folder to publish, and the receiver sees the file's own name.
    void transferPlaybackToCurrentRenderer(const std::string& url, double playbackTime, double duration,
                                           const std::string& location,
                                           const std::shared_ptr<const OVLPlaybackOptions>& options);
    void transferPlaybackToCurrentRenderer() {}

    void setStandalone(bool standalone);
    bool standalone() const;
    std::shared_ptr<OVLMediaPlayList> standalonePlaylist() const;
    void setStandalonePlaylist(std::shared_ptr<OVLMediaPlayList> playlist);

    // ---- embedded web-video player state ----
    void setContext(int32_t context);
    int32_t context() const;
    int32_t oldContext() const;
    int32_t playerState() const;
    void setNewPlayerState(int32_t state);
    bool automaticDevicePicker() const;
    std::optional<std::string> testURL() const;
    void setTestURL(std::optional<std::string> url);
    bool willReloadWebViewAutomatically() const;
    bool controlsVisible() const;
    void orvanelleDidCancelDeviceSelection();
    void willReloadWebViewAutomatically();
    void startWebViewReloadTimer();
    void webViewReloadTimerTimeout();
    void stopWebViewReloadTimer();
    void startPauseTimer();
    void pauseTimerTimeout();
    void stopPauseTimer();
    void setMoviePlayerCurrentTime(double time);
    void setMoviePlayerCurrentTime(double /*time*/, const std::optional<std::string>& /*url*/) {}
    void removeWebViewControls();
    void clearWebViewVariables();
    void disableOrvanelleButtonForWebView();
    void setFramesAfterRotate() {}
    void deviceOrientationDidChange() {}
    void play() {}
    void pause() {}

private:
    OVLMoviePlayerObserver(std::weak_ptr<OVLServiceManager> services, std::weak_ptr<OrvanellePrivate> sdk,
                           platform::RunLoop& mainLoop, std::shared_ptr<OVLNotifications> notifications);

    const std::weak_ptr<OVLServiceManager> services_;
    const std::weak_ptr<OrvanellePrivate> sdk_;
    platform::RunLoop& mainLoop_;
    const std::shared_ptr<OVLNotifications> notifications_;

    mutable std::mutex mutex_;
    std::optional<std::string> testURL_;
    bool fullscreen_ = false;
    bool pausedOnStart_ = false;
    bool controlsVisible_ = true;
    std::optional<std::string> webViewPlayerURL_;
    bool ovlButtonInCustomView_ = false;
    bool willReloadWebViewAutomatically_ = false;
    platform::TimerHandle webViewReloadTimer_;
    bool showDevicePicker_ = false;
    platform::TimerHandle pauseTimer_;
    bool standalone_ = false;
    std::shared_ptr<OVLMediaPlayList> standalonePlaylist_;
    int32_t context_ = -1;
    int32_t oldContext_ = 0;
    int32_t playerState_ = 0;
    int64_t webViewCount_ = 0;
};

}  // namespace orv
