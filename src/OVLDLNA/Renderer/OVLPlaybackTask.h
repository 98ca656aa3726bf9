#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"

namespace orv {

class OVLHLSClient;
class OVLHLSClientContext;
class OVLProxyService;
class OVLRedirectFollower;
class ReceiverFamily;

class OVLMediaItem;
class OVLPlaybackOptions;
class OVLRendererDevice;

// Bits of a playback request.
enum OVLPlaybackFlags : uint32_t {
    OVLPlaybackFlagRequest = 1,        // SetAVTransportURI carries DIDL-Lite metadata
    OVLPlaybackFlagNoMetadata = 2,     // SetAVTransportURI carries empty metadata
    OVLPlaybackFlagForced = 4,
    OVLPlaybackFlagReset = 8,          // start with the renderer's reset sequence
    OVLPlaybackFlagLocalNetwork = 16,  // the URL is on the local network
};

// Starts one media item on the receiver of one renderer. For a UPnP renderer it runs an
// action sequence ("Stop", "Reset", "SetURI", "Play") one step per answer and ends when the
// renderer is seen playing; every other family gets the URI handed to its controller or
// connector and the task ends at once. Steps and timers run on the main loop; answers
// arrive on the control point's threads.
class OVLPlaybackTask : public OVLMediaRendererTask {
public:
    // What the task needs of the layers above it, handed in by the maker the SDK's root
    // gives the renderers. Every hook may be empty; the clients may not.
    struct Services {
        // Where remote media's redirects are followed.
        std::shared_ptr<platform::HttpClient> http;
        // Where the task registers the playbacks the local server streams.
        std::shared_ptr<OVLHLSClient> hlsClient;
        // The HTTP server's base URL ("http://host:port/"), empty while it does not run.
        std::function<std::string()> httpServerURL;
        // The token the live screen routes ask for.
        std::function<std::string()> liveStreamToken;
        // The device takes the fragmented-MP4 stream.
        std::function<bool(const std::shared_ptr<OVLRendererDevice>&)> doesSupportCMAF;
        // The registry's splash video (none in this system).
        std::function<std::shared_ptr<OVLMediaItem>()> movieLogoMediaItem;
        std::function<std::shared_ptr<OVLMediaItem>()> logoMediaItem;
        // The media relay, null while the SDK has none.
        std::shared_ptr<OVLProxyService> proxyService;
    };

    static constexpr double kInitialDelay = 0.8;
    static constexpr double kRelayRestartDelay = 8.0;
    static constexpr double kDelayAfterAnswer = 0.8;
    static constexpr double kSkipDelay = 0.1;
    static constexpr double kRetryDelay = 1.0;
    static constexpr double kSkippingResponseTimeout = 5.0;
    static constexpr int64_t kMaxResends = 3;

    // The renderers' maker of playback tasks with these services.
    static decltype(OVLMediaRenderer::Services::makePlaybackTask) maker(Services services);

    OVLPlaybackTask(const std::shared_ptr<OVLMediaRenderer>& renderer,
                    std::shared_ptr<const OVLPlaybackOptions> options, Services services);
    const Services& services() const { return services_; }
    ~OVLPlaybackTask() override;

    int taskType() const override { return static_cast<int>(OVLRendererTaskType::Playback); }
    std::string taskName() const override { return "OVLPlaybackTask"; }

    void start() override;

    // ---- the action sequence ----
    std::vector<std::string> _actionSequenceForCurrentState();
    void _prepareActionSequenceForCurrentState();
    void performFirstAction();
    void performNextActionAfterDelay(double seconds);
    void performCurrentActionOnMainThreadAfterDelay(double seconds);
    void performCurrentAction();
    void performAction(const std::string& action);
    void allActionsSent();
    void didReceiveNotification(const platform::Notification& notification);
    void clearHLSContext();
    static std::string rewriteURI(const std::optional<std::string>& uri);
    static bool isHLSURL(const std::string& url);

    // ---- answers ----
    void onStopResult() override;
    void onSetAVTransportURIResult() override;
    void onPlayResult() override;
    void onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t speed) override;

    // ---- failures, retries and the fallback sequence ----
    void startActionResponseTimer(double seconds) override;
    void actionResponseTimeout() override;
    void handleTimeout() override;
    void handleError(uint64_t code, const std::string& description) override;
    void handleActionResponseError(uint64_t code, const std::string& description) override;
    void handleActionResponseError(uint64_t code, const std::string& description, bool sendLog);
    bool retryActionAfterErrorCode(uint64_t code, const std::string& description);
    bool _startFallbackSequence();
    bool _continueOrStartFallbackSequence();

    // ---- media preparation (OVLPlaybackTaskPreparation.cpp) ----
    void playURL(const std::string& url, const std::optional<std::string>& contentType,
                 const std::optional<std::string>& contentFeature);
    static std::string guessContentTypeFromUrl(const std::string& url);
    void useProxy(int transportState);
    void playProxiedHLS(const std::string& url);
    void prepareHLSNativeProxy(const std::string& url);
    // The redirect follower's answers.
    void redirectFollowerFoundDestinationURL(const std::shared_ptr<OVLRedirectFollower>& follower,
                                             const std::string& url);
    void redirectFollowerFailedWithError(const std::shared_ptr<OVLRedirectFollower>& follower,
                                         const std::string& error);

    // ---- accessors ----
    std::shared_ptr<OVLMediaItem> mediaItem() const;
    void setMediaItem(std::shared_ptr<OVLMediaItem> item);
    uint32_t flags() const;
    void setFlags(uint32_t flags);
    std::string currentAction() const;
    void setCurrentAction(std::string action);
    std::optional<std::string> hlsContextId() const;
    void setHlsContextId(std::optional<std::string> id);
    std::shared_ptr<const OVLPlaybackOptions> playbackOptions() const;
    std::string URI() const;
    std::string rendererAlias() const;
    double initialDelay() const;
    int64_t actionResendCounter() const;
    bool fallbackSequenceRunning() const;
    std::vector<std::string> actionSequence() const;

private:
    // The services of the renderer this task runs on; none once it is gone.
    OVLMediaRenderer::Services rendererServices() const;
    std::string localized(const std::string& key) const;

    std::shared_ptr<OVLPlaybackTask> self() {
        return std::static_pointer_cast<OVLPlaybackTask>(shared_from_this());
    }
    std::shared_ptr<OVLRendererDevice> device() const;
    // The kind the renderer's capabilities database gives `device`; empty without one.
    std::string resolvedAlias(OVLRendererDevice& device) const;
    bool skipsFailedActions() const;
    void setURI(std::string uri);
    void sendSetURI();
    void sendSplashSetURI(const std::shared_ptr<OVLMediaItem>& splash);
    void playOnCast();
    // The family's own player gets the media; the task ends.
    void playOnFamily(const std::shared_ptr<ReceiverFamily>& family);
    void handMediaTo(const std::shared_ptr<ReceiverFamily>& family);
    // The "mirror" route of a fresh screen context, given to `done` on the main loop.
    void openScreenContext(const std::string& route, std::function<void(const std::string&)> done);
    std::string serverRouteURI(const std::string& route, const std::string& contextID, bool withToken) const;
    // Preparation paths of a UPnP renderer.
    void prepareMirror(const std::string& url);
    bool isServedByOurServer(const std::string& url) const;
    void prepareLocalFile(const std::string& url);
    void prepareRemoteMedia(const std::string& url);
    // A client context for `url`, kept in hlsContextId so the task's end closes it.
    std::shared_ptr<OVLHLSClientContext> makeHLSContext(const std::string& url);
    void stopListening();

    mutable std::mutex mutex_;
    std::shared_ptr<OVLMediaItem> mediaItem_;
    std::string URI_;
    bool fallbackSequenceRunning_ = false;
    std::deque<std::string> actionSequence_;
    std::string currentAction_;
    int64_t actionResendCounter_ = 0;
    double initialDelay_ = 0;
    uint32_t flags_ = 0;
    std::shared_ptr<void> proxyContext_;  // the relay's context while the media is relayed
    std::shared_ptr<void> follower_;      // the redirect follower, kept alive while it resolves
    std::string rendererAlias_;
    std::optional<std::string> hlsContextId_;
    const Services services_;
    // The renderer's, kept so that the task can stop listening after the renderer is gone.
    const std::shared_ptr<OVLNotifications> gateway_;
    std::shared_ptr<const OVLPlaybackOptions> playbackOptions_;
    platform::TimerHandle stepTimer_;
};

}  // namespace orv
