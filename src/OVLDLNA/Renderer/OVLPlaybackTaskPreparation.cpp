// What a playback task prepares between its start and its first step: the URI the receiver
// fetches, the content type and DLNA fourth field of the item's main resource, and the route
// by which the media reaches the receiver.

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <cmath>
#include <functional>

#include <memory>
#include <string>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLReachability.h"
#include "OVLCommon/OVLRedirectFollower.h"
#include "OVLDLNA/Proxy/OVLProxyService.h"
#include "OVLDLNA/Proxy/OVLProxyContext.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSStreamReader.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

constexpr const char* kDLNAFieldHLS =
    "DLNA.ORG_PN=HLS;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000";
constexpr const char* kDLNAFieldMP4 =
    "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
constexpr const char* kDLNAFieldMP4Alternative =
    "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kDLNAFieldAAC =
    "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr const char* kHLSContentType = "application/vnd.apple.mpegurl";

std::string lowercased(std::string text) {
    // Each character is cast to unsigned char before std::tolower, because passing a negative char
    // value is undefined behaviour; non-ASCII bytes pass through unchanged.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// rfind starting at position 0 can only match at the very start, so this is a case-sensitive
// prefix test; an empty prefix always matches.
bool beginsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Matching is case-insensitive and by substring, so a header value such as "Audio/MpegURL;
// charset=utf-8" still counts as HLS.
bool isHLSContentType(const std::string& type) {
    const std::string lower = lowercased(type);
    for (const char* hls : {"application/vnd.apple.mpegurl", "audio/mpegurl", "application/x-mpegurl",
                            "audio/x-mpegurl"})
        if (lower.find(hls) != std::string::npos) return true;
    return false;
}

bool hasScheme(const std::string& url, std::string_view scheme) {
    auto parsed = boost::urls::parse_uri(url);
    return parsed && platform::equalsIgnoringASCIICase(std::string_view(parsed->scheme()), scheme);
}

// Without a notification center nothing is posted; the URL goes out as a shared string payload.
void postWithURL(platform::NotificationCenter* center, const char* name, const std::string& url) {
    if (center) center->post(name, std::make_shared<std::string>(url));
}

}  // namespace

// Without a capabilities database, or when it knows no alias for the device, the result is the
// empty string.
std::string OVLPlaybackTask::resolvedAlias(OVLRendererDevice& device) const {
    const auto capabilities = rendererServices().capabilities;
    return capabilities ? capabilities->aliasForRendererDevice(device).value_or("") : "";
}

// After the base start, the task resolves the alias, checks the item, arms the sequence and
// initial delay, sets flags, and clears relay and HLS state. It then picks exactly one route: a
// non-UPnP handoff, the screen route, a direct play, a local file, or redirect following. Each
// route ends by setting the URI and starting a step.
void OVLPlaybackTask::start() {
    OVLMediaRendererTask::start();
    auto renderer = mediaRenderer();
    auto device = this->device();
    if (device) {
        const auto alias = resolvedAlias(*device);
        std::lock_guard lock(mutex_);
        rendererAlias_ = alias;
    }
    auto item = mediaItem();
    auto manager = taskManager();
    // A missing item is reported as "Media Item is empty." and an item without a URI as "Tried to
    // play empty URI."; either way the task manager gets kNoMedia and nothing else runs.
    if (!item || !item->uri()) {
        if (manager)
            manager->handleErrorInTask(shared_from_this(), kNoMedia, 0,
                                       item ? "Tried to play empty URI." : "Media Item is empty.");
        return;
    }
    const std::string uri = *item->uri();
    OVLLogMessage(this, fmt::format("Starting playback of media item: (uri = {}, title = {}, duration = {}, filename = {})",
                                    OVLCommon::URLForLog(uri), item->title().value_or("(null)"),
                                    item->mainResource()->duration(), item->filename().value_or("(null)")));
    // The sequence is built before any route is chosen, so the callbacks below only need to set
    // the URI and fire a step. The default 0.8 s initial delay may later be raised by useProxy.
    _prepareActionSequenceForCurrentState();
    {
        std::lock_guard lock(mutex_);
        initialDelay_ = kInitialDelay;
    }
    // A local-network or local URL sets OVLPlaybackFlagLocalNetwork on top of whatever flags are
    // already there.
    if (OVLReachability::isLocalNetworkURL(uri) || OVLReachability::isLocalURL(uri))
        setFlags(flags() | OVLPlaybackFlagLocalNetwork);
    if (renderer && renderer->isWorkaroundEnabled("CheckHTTPServerDLNASupport"))
        OVLLogMessage(this, "RWCheckHTTPServerDLNASupport");
    // Relay use and any HLS context from earlier state are reset here, so only the path chosen
    // below turns them on again.
    if (renderer) renderer->setUsingProxy(false);
    clearHLSContext();

    const std::string deviceAlias = device ? device->alias().value_or("") : "";
    const auto cmaf = services().doesSupportCMAF;
    // The LG app takes the screen's MPEG-TS through the TV's DLNA side.
    const bool upnp = device && (device->mrType() == OVLRendererKind::UPnPRenderer ||
                                 (OVLReceiverKinds::kind(deviceAlias).receiverApp == OVLReceiverKinds::ReceiverApp::LG &&
                                  !(cmaf && cmaf(device))));
    // Other families get the item's URI unchanged and the next action immediately; no preparation
    // path runs for them.
    if (!upnp) {
        setURI(uri);
        OVLLogMessage(this, "Not UpnP device ; Start action immediately");
        performNextActionAfterDelay(0);
        return;
    }
    if (hasScheme(uri, "mirror")) {
        prepareMirror(uri);
        return;
    }
    // Disabling the redirect follower plays the URI as given, with the forced type and DLNA field,
    // which may be empty. Otherwise a URL under our HTTP server is treated as a local file, and
    // anything else is resolved through its redirects.
    const auto options = playbackOptions();
    if (options->disableRedirectFollower()) {
        playURL(uri, options->forcedContentType(), options->forcedDLNAFlags());
    } else if (isServedByOurServer(uri)) {
        prepareLocalFile(uri);
    } else {
        prepareRemoteMedia(uri);
    }
}

void OVLPlaybackTask::prepareMirror(const std::string& url) {
    // Observers hear that a streamed video was detected before the screen context is opened.
    postWithURL(rendererServices().center, "HLSSTreamingVideoDetected", url);
    // The callback holds only a weak reference, so a task that has already ended is not kept alive
    // and its callback does nothing.
    openScreenContext("mirror", [weak = std::weak_ptr<OVLMediaRendererTask>(shared_from_this())](
                                    const std::string& routeURI) {
        auto task = std::static_pointer_cast<OVLPlaybackTask>(weak.lock());
        if (!task) return;
        task->setURI(routeURI);
        OVLLogMessage(task.get(), fmt::format("hls uri: {}", OVLCommon::URLForLog(routeURI)));
        auto device = task->device();
        const auto& kind = OVLReceiverKinds::kind(device ? device->alias() : std::nullopt);
        // A receiver app's player gets the route at once.
        if (kind.receiverApp == OVLReceiverKinds::ReceiverApp::LG || kind.rendererWithoutUPnPData)
            task->performNextActionAfterDelay(0);
        else task->performFirstAction();
    });
}

// Without a device or media item this returns without calling done, so the task takes no further
// step.
void OVLPlaybackTask::openScreenContext(const std::string& route, std::function<void(const std::string&)> done) {
    auto device = this->device();
    auto item = mediaItem();
    if (!device || !item) return;
    // One playback at a time: a screen playback its receiver never stopped (a Fire TV's app
    // keeps its connection across sessions) must not go on pulling the new one's stream.
    services().hlsClient->closeContextWithID({});
    // The context is keyed by the item's URI and the device's resolved alias.
    auto context = services().hlsClient->createContextWithPlaylistURL(item->uri().value_or(""), resolvedAlias(*device));
    if (!context) return;
    // Whether the stream restarts for each new connection comes from the receiver-kind table for
    // the device's alias.
    context->setShouldResetForEachConnection(
        OVLReceiverKinds::kind(device->alias()).readsStreamFromStartPerConnection);
    // The screen has no playlist to load: opening such a context only ever fails, so the
    // route is handed out straight away, on the main loop as an opening would complete.
    const std::string routeURI = serverRouteURI(route, context->contextID(), true);
    // routeURI is copied into the closure, so the route stays valid after this frame returns;
    // without a main loop, done runs inline before this method returns.
    auto complete = [done = std::move(done), routeURI] { done(routeURI); };
    if (auto* loop = mainLoop()) loop->post(std::move(complete));
    else complete();
}

bool OVLPlaybackTask::isServedByOurServer(const std::string& url) const {
    const auto hook = services().httpServerURL;
    std::string base = hook ? hook() : std::string();
    if (base.empty()) return false;
    if (base.back() != '/') base += '/';
    return beginsWith(url, base);
}

void OVLPlaybackTask::prepareLocalFile(const std::string& url) {
    // Our server answers this file with the media model's type and DLNA fourth field, so
    // there is nothing to ask it.
    std::string path = url.substr(0, url.find_first_of("?#"));
    if (auto parsed = boost::urls::parse_uri(url)) path = std::string(parsed->path());
    const std::string name = platform::lastPathComponent(path);
    const std::string type = OVLMediaItem::contentTypeForFilename(name);
    // The DLNA field also depends on the renderer alias resolved in start.
    playURL(url, type, OVLMediaItem::dlnaExtensionsForFileAtPath(name, rendererAlias()));
}

// Only the last path component's extension counts, and the comparison is case-sensitive. For
// example, ".../photo.jpg?s=1" gives image/jpeg, while "photo.JPG" or a name with no dot gives
// video/mp4.
std::string OVLPlaybackTask::guessContentTypeFromUrl(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const std::string last = platform::lastPathComponent(path);
    const auto dot = last.find_last_of('.');
    const std::string extension = dot == std::string::npos ? std::string() : last.substr(dot + 1);
    return extension == "jpg" ? "image/jpeg" : "video/mp4";
}

// The order matters. The content type is fixed first, because it decides between proxied HLS,
// native HLS and the relay. The DLNA field is then set in layers, and the URI is set last before
// the first step is sent.
void OVLPlaybackTask::playURL(const std::string& url, const std::optional<std::string>& contentType,
                              const std::optional<std::string>& contentFeature) {
    auto renderer = mediaRenderer();
    auto device = this->device();
    auto item = mediaItem();
    // Without a renderer, device or item the method returns without sending any step.
    if (!renderer || !device || !item) return;
    const auto options = playbackOptions();
    auto resource = item->mainResource();

    // A forced type wins; otherwise a non-empty given type is used; otherwise the type is guessed
    // from the URL.
    const std::string type = options->forcedContentType()
                                 ? *options->forcedContentType()
                                 : (contentType && !contentType->empty() ? *contentType : guessContentTypeFromUrl(url));
    // Only the exact string "video/MP2T" is rewritten to the DLNA transport-stream type.
    resource->setContentType(type == "video/MP2T" ? std::string("video/vnd.dlna.mpeg-tts") : type);
    postWithURL(rendererServices().center, "RedirectFollowerFoundURL", url);

    // Any HLS variant is normalised to one HLS type on the resource.
    const bool hls = isHLSContentType(type);
    if (hls) resource->setContentType(std::string(kHLSContentType));
    const auto family = device->mrType();
    const std::string alias = device->alias().value_or("");
    // HLS goes through our segment proxy only when no native path applies. That rules out the two
    // listed families, a renderer that supports native HLS, a receiver kind that plays native HLS,
    // and a forced native option.
    if (hls && family != OVLRendererKind::Roku && family != OVLRendererKind::ReceiverApp &&
        !renderer->supportsNativeHLS() && !OVLReceiverKinds::kind(alias).playsNativeHLS &&
        !options->forceNativeHLS()) {
        playProxiedHLS(url);
        return;
    }
    // A plain-text resource is marked invalid and the sequence is treated as fully sent, so no URI
    // is set for the receiver.
    if (platform::equalsIgnoringASCIICase(type, "text/plain")) {
        setIsValid(false);
        allActionsSent();
        return;
    }
    const bool direct = url.find("OVLNoProxy") == std::string::npos || options->disableProxy();
    // Fire TV receivers take the playlist itself, never our copy of it.
    const bool fire = OVLReceiverKinds::kind(alias).playsNativeHLS;
    if (hls && renderer->supportsNativeHLS() && !fire && direct) {
        prepareHLSNativeProxy(url);
        return;
    }

    // For example, a 300-character URL on a device whose maxDLNAURLLength is 256 is relayed, as is
    // any device flagged as needing the proxy.
    bool relay = device->needsProxy() || static_cast<int64_t>(url.size()) > device->maxDLNAURLLength();
    // An HLS resource is also relayed on a renderer without native HLS support.
    if (!renderer->supportsNativeHLS() && resource->contentType() == std::string(kHLSContentType)) relay = true;
    const auto app = item->appType();
    if ((app == OVLAppType::YouTube && renderer->isWorkaroundEnabled("AlwaysProxyYouTube")) ||
        (app == OVLAppType::Shoutcast && renderer->isWorkaroundEnabled("AlwaysProxyShoutCast"))) {
        OVLLogMessage(this, fmt::format("Proxy is required for playing media item from: {}",
                                        OVLMediaItem::stringFromAppType(app)));
        relay = true;
    }
    // disableProxy cancels every reason for relaying gathered above.
    if (relay && options->disableProxy()) relay = false;

    // The caller's content feature fills the field only when the resource has none. The
    // type-specific fields below then override it, and forced flags override everything, because
    // they are applied last.
    const auto field = resource->DLNA_PN();
    if ((!field || field->empty()) && contentFeature) resource->setDLNA_PN(contentFeature);
    const std::string finalType = resource->contentType().value_or("");
    if (beginsWith(finalType, "video/mp4")) {
        resource->setDLNA_PN(std::string(renderer->isWorkaroundEnabled("AlternateContentFeaturesForMP4")
                                             ? kDLNAFieldMP4Alternative
                                             : kDLNAFieldMP4));
    } else if (renderer->isWorkaroundEnabled("ToshibaSpecificContentFeatures") && beginsWith(finalType, "audio/mp4")) {
        resource->setDLNA_PN(std::string(kDLNAFieldAAC));
    } else if (finalType == kHLSContentType) {
        resource->setDLNA_PN(std::string(kDLNAFieldHLS));
    }
    if (options->forcedDLNAFlags()) resource->setDLNA_PN(options->forcedDLNAFlags());

    // Any URL containing "VLNoProxy", which includes every "OVLNoProxy" URL, is never relayed.
    if (url.find("VLNoProxy") != std::string::npos) relay = false;
    if (relay) {
        auto state = renderer->state();
        // With no renderer state known, the relay is told NoMediaPresent, so the
        // restart-on-transitioning branch in useProxy cannot fire.
        useProxy(static_cast<int>(state ? state->transportState() : OVLRendererTransportState::NoMediaPresent));
    } else {
        OVLLogMessage(this, fmt::format("Not using Proxy for {}", device->friendlyName().value_or("(null)")));
        std::string text = url;
        const auto roku = rendererServices().rokuSupport;
        if (renderer->isWorkaroundEnabled("NoHTTPS") && !(roku && roku()) && beginsWith(text, "https"))
            text.replace(0, 5, "http");
        setURI(text);
    }
    performFirstAction();
}

// ---- remote media: redirects and the media relay --------------------------------------------

namespace {

// Hands the follower's answers to the task, which it does not keep alive.
class FollowerAnswers final : public RedirectFollowerDelegate {
public:
    // Only a weak reference is held, so the follower cannot keep an ended task alive; answers for
    // a gone task are dropped.
    explicit FollowerAnswers(std::weak_ptr<OVLMediaRendererTask> task) : task_(std::move(task)) {}
    void redirectFollowerFoundDestinationURL(const std::shared_ptr<OVLRedirectFollower>& follower,
                                             const std::string& url) override {
        if (auto task = std::static_pointer_cast<OVLPlaybackTask>(task_.lock()))
            task->redirectFollowerFoundDestinationURL(follower, url);
    }
    void redirectFollowerFailedWithError(const std::shared_ptr<OVLRedirectFollower>& follower,
                                         const std::string& error) override {
        if (auto task = std::static_pointer_cast<OVLPlaybackTask>(task_.lock()))
            task->redirectFollowerFailedWithError(follower, error);
    }

private:
    std::weak_ptr<OVLMediaRendererTask> task_;
};

}  // namespace

// The follower's content type and DLNA features feed playURL; a null follower passes none, so
// playURL guesses the type from the URL.
void OVLPlaybackTask::redirectFollowerFoundDestinationURL(const std::shared_ptr<OVLRedirectFollower>& follower,
                                                          const std::string& url) {
    playURL(url, follower ? follower->contentType() : std::nullopt,
            follower ? follower->dlnaContentFeaturesString() : std::nullopt);
}

// The task manager gets a kRedirect error; without a manager nothing is reported.
void OVLPlaybackTask::redirectFollowerFailedWithError(const std::shared_ptr<OVLRedirectFollower>&,
                                                      const std::string&) {
    if (auto manager = taskManager())
        manager->handleErrorInTask(shared_from_this(), kRedirect, 0, "The requested content could not be reached.");
}

void OVLPlaybackTask::prepareRemoteMedia(const std::string& url) {
    auto follower = OVLRedirectFollower::initWithURL(url, services().http);
    {
        std::lock_guard lock(mutex_);
        follower_ = follower;
    }
    // The delegate is created fresh and holds only a weak reference to the task, while follower_
    // holds the follower, so the follower outlives this call without a reference cycle.
    follower->resolveWithDelegate(std::make_shared<FollowerAnswers>(weak_from_this()), nullptr);
}

// The renderer is marked as using the proxy even when no relay context can be made.
void OVLPlaybackTask::useProxy(int transportState) {
    auto renderer = mediaRenderer();
    auto item = mediaItem();
    if (renderer) renderer->setUsingProxy(true);
    const auto relay = services().proxyService;
    // When the workaround is on and the renderer is transitioning, all relay connections are
    // dropped. The initial delay rises from 0.8 s to 8 s to give the relay time to restart.
    if (renderer && renderer->isWorkaroundEnabled("RestartProxyOnTransitioning") &&
        transportState == static_cast<int>(OVLRendererTransportState::Transitioning)) {
        if (relay) relay->closeAllConnections();
        std::lock_guard lock(mutex_);
        initialDelay_ = kRelayRestartDelay;
    }
    auto context = relay ? relay->createContextForMediaItem(item) : nullptr;
    // Without a relay or context, the item's original URI is sent, not a redirect destination that
    // playURL may have been given.
    if (!context) {
        OVLLogMessage(this, "Media relay not available; the receiver fetches the media itself");
        setURI(item ? item->uri().value_or("") : std::string());
        return;
    }
    // The context learns which device requests the media before its proxy URL is handed out.
    context->setRequestingRendererDevice(device());
    {
        std::lock_guard lock(mutex_);
        proxyContext_ = context;
    }
    setURI(context->proxyURL());
}

namespace {

// Openings complete on the context's own queue; the task's steps belong to the main loop.
void onMainLoop(platform::RunLoop* loop, std::function<void()> work) {
    // Without a main loop the work runs inline on the calling thread.
    if (loop) loop->post(std::move(work));
    else work();
}

}  // namespace

// It returns null when there is no device or creation fails; in that case no context ID is
// recorded.
std::shared_ptr<OVLHLSClientContext> OVLPlaybackTask::makeHLSContext(const std::string& url) {
    auto device = this->device();
    if (!device) return nullptr;
    auto context = services().hlsClient->createContextWithPlaylistURL(url, resolvedAlias(*device));
    if (!context) return nullptr;
    setHlsContextId(context->contextID());
    return context;
}

void OVLPlaybackTask::playProxiedHLS(const std::string& url) {
    auto item = mediaItem();
    // The notification carries the item's own URI when there is an item, not the resolved playlist
    // URL.
    postWithURL(rendererServices().center, "HLSSTreamingVideoDetected", item ? item->uri().value_or(url) : url);
    auto context = makeHLSContext(url);
    if (!item || !context) return;
    context->setShouldResetForEachConnection(
        OVLReceiverKinds::kind(device()->alias()).readsStreamFromStartPerConnection);
    auto resource = item->mainResource();
    // The resource's type and protocol info come from the context, replacing what playURL set
    // earlier.
    resource->setContentType(context->didlContentType());
    resource->setDLNA_PN(context->protocolInfo());
    resource->setIsHLSProxy(true);
    // Unlike the screen route, this route carries no token.
    const std::string routeURI = serverRouteURI("hls", context->contextID(), false);
    auto weakTask = std::weak_ptr<OVLMediaRendererTask>(shared_from_this());
    auto weakContext = std::weak_ptr<OVLHLSClientContext>(context);
    // A playlist that cannot be opened still gets the route: the receiver then sees the
    // stream fail rather than a task that never starts.
    context->openWithCompletionBlock([weakTask, weakContext, routeURI, loop = mainLoop()](std::optional<OVLHLSError>) {
        onMainLoop(loop, [weakTask, weakContext, routeURI] {
            auto task = std::static_pointer_cast<OVLPlaybackTask>(weakTask.lock());
            if (!task) return;
            task->setURI(routeURI);
            OVLLogMessage(task.get(), fmt::format("hls uri: {}", OVLCommon::URLForLog(routeURI)));
            if (auto context = weakContext.lock()) {
                // Prebuffering starts before the receiver is told to play, so the first segments
                // are ready when it connects.
                if (auto reader = context->streamReader()) reader->prebuffer();
                auto playlist = context->playlist();
                if (auto item = task->mediaItem())
                    item->mainResource()->setDuration(playlist ? static_cast<int64_t>(playlist->totalDuration()) : 0);
            }
            task->performFirstAction();
        });
    });
}

// The native path sends the receiver our copy of the playlist with fixed HLS type and field, and
// marks the resource as not proxied.
void OVLPlaybackTask::prepareHLSNativeProxy(const std::string& url) {
    auto item = mediaItem();
    auto context = makeHLSContext(url);
    if (!item || !context) return;
    auto resource = item->mainResource();
    resource->setDLNA_PN(std::string(kDLNAFieldHLS));
    resource->setIsHLSProxy(false);
    resource->setContentType(std::string(kHLSContentType));
    const std::string routeURI = serverRouteURI("hls_native", context->contextID(), false);
    auto weakTask = std::weak_ptr<OVLMediaRendererTask>(shared_from_this());
    auto weakContext = std::weak_ptr<OVLHLSClientContext>(context);
    context->openNativeHLS([weakTask, weakContext, routeURI, loop = mainLoop()](std::optional<OVLHLSError>) {
        onMainLoop(loop, [weakTask, weakContext, routeURI] {
            auto task = std::static_pointer_cast<OVLPlaybackTask>(weakTask.lock());
            if (!task) return;
            task->setURI(routeURI);
            OVLLogMessage(task.get(), fmt::format("natvive hls uri: {}", OVLCommon::URLForLog(routeURI)));
            // Only an ended media playlist has a length; a live one or a master has none here.
            int64_t seconds = 0;
            auto context = weakContext.lock();
            auto playlist = context ? context->playlist() : nullptr;
            if (playlist && playlist->isStreamPlaylist() && playlist->isEndlist()) {
                const double total = playlist->totalDuration();
                // A non-finite total or one under one second leaves 0. For example, 0.5 gives 0,
                // NaN gives 0, and 120.9 gives 120.
                if (std::isfinite(total) && total >= 1) seconds = static_cast<int64_t>(total);
            }
            if (auto item = task->mediaItem()) item->mainResource()->setDuration(seconds);
            task->performFirstAction();
        });
    });
}

}  // namespace orv
