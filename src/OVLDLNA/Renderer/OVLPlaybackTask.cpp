/*
 * Plays one media item on a renderer. The task picks a list of steps (SetURI, Stop, Reset, Play)
 * from the renderer's transport state and sequence tables, then runs them one at a time on the
 * main loop, each step's answer scheduling the next. Play is routed by receiver: Cast receivers
 * and other families get the media handed over and the task finishes at once, while UPnP renderers
 * are watched through device-state notifications until the transport plays. Failures go through
 * same-step retries bounded by a resend counter, skipping on kinds that skip failed actions, and a
 * one-time fallback to the reset sequence. Mutable fields sit under mutex_.
 */
#include "OVLDLNA/Renderer/OVLPlaybackTask.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cassert>
#include <chrono>
#include <utility>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLCommon/OVLRedirectFollower.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/ChromecastDevice.h"
#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLPlaybackOptions.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererSequences.h"
#include "platform/StringHelpers.h"

namespace orv {

namespace {

using State = OVLRendererTransportState;
using Status = OVLRendererTransportStatus;

// Joins the steps as "(SetURI, Play)". The size test adds a separator only once the text holds
// more than "(", and an empty list gives "()".
std::string sequenceText(const std::deque<std::string>& steps) {
    std::string text = "(";
    for (const auto& step : steps) {
        if (text.size() > 1) text += ", ";
        text += step;
    }
    return text + ")";
}

}  // namespace

// Returns the factory the renderer calls per request. The services are checked once here and moved
// into the closure, and each task gets its item and flags right after construction.
decltype(OVLMediaRenderer::Services::makePlaybackTask) OVLPlaybackTask::maker(Services services) {
    assert(services.hlsClient && services.http && "playback tasks need the HLS and HTTP clients");
    return [services = std::move(services)](const std::shared_ptr<OVLMediaRenderer>& renderer,
                                            const std::shared_ptr<const OVLPlaybackOptions>& options,
                                            const std::shared_ptr<OVLMediaItem>& item, uint32_t flags) {
        auto task = std::make_shared<OVLPlaybackTask>(renderer, options, services);
        task->setMediaItem(item);
        task->setFlags(flags);
        return std::static_pointer_cast<OVLMediaRendererTask>(task);
    };
}

// A null options pointer is replaced by the default options, so later code dereferences
// playbackOptions() without a check.
OVLPlaybackTask::OVLPlaybackTask(const std::shared_ptr<OVLMediaRenderer>& renderer,
                                 std::shared_ptr<const OVLPlaybackOptions> options, Services services)
    : OVLMediaRendererTask(renderer),
      services_(std::move(services)),
      gateway_(renderer ? renderer->services().gateway : nullptr),
      playbackOptions_(options ? std::move(options) : OVLPlaybackOptions::defaultOptions()) {}

// Hands out an empty Services once the renderer is gone, so callers test each hook before use.
OVLMediaRenderer::Services OVLPlaybackTask::rendererServices() const {
    auto renderer = mediaRenderer();
    return renderer ? renderer->services() : OVLMediaRenderer::Services{};
}

// Without a renderer the key itself comes back, so the "title|text" keys below also serve as the
// fallback messages.
std::string OVLPlaybackTask::localized(const std::string& key) const {
    auto renderer = mediaRenderer();
    return renderer ? renderer->localizedString(key) : key;
}

// Unregisters from the gateway so no notification reaches the task after this point, and cancels a
// pending step.
OVLPlaybackTask::~OVLPlaybackTask() {
    stopListening();
    stepTimer_.cancel();
}

std::shared_ptr<OVLRendererDevice> OVLPlaybackTask::device() const {
    auto renderer = mediaRenderer();
    return renderer ? renderer->rendererDevice() : nullptr;
}

// ---- the action sequence -------------------------------------------------------------------

std::vector<std::string> OVLPlaybackTask::_actionSequenceForCurrentState() {
    // Gives no steps without a renderer or device. The queue is then empty, and the first step
    // call reports all actions sent.
    auto renderer = mediaRenderer();
    auto device = this->device();
    if (!renderer || !device) return {};
    auto rendererState = renderer->state();
    // With no state known, the transport counts as NoMediaPresent with OK status, which later
    // appends Play.
    const State state = rendererState ? rendererState->transportState() : State::NoMediaPresent;
    const Status status = rendererState ? rendererState->transportStatus() : Status::OK;
    const std::string alias = device->alias().value_or("");
    const auto family = device->mrType();
    // Receivers without a UPnP side get the media in the Play step alone.
    if (family != OVLRendererKind::UPnPRenderer || OVLReceiverKinds::kind(alias).rendererWithoutUPnPData)
        return {"Play"};

    auto sequences = renderer->sequences();
    std::optional<std::vector<std::string>> chosen;
    // A reset flag, or a transport status other than OK or MediaEnd, takes the reset sequence;
    // e.g. status ErrorOccurred restarts from it.
    if ((flags() & OVLPlaybackFlagReset) || (status != Status::OK && status != Status::MediaEnd)) {
        chosen = sequences ? sequences->resetSequence() : std::nullopt;
    } else {
        auto current = renderer->currentMediaItem();
        // A transition-specific sequence is asked for only while the renderer still shows the item
        // last requested, so the table knows the item it moves from.
        if (sequences && current == renderer->lastRequestedMediaItem())
            chosen = sequences->sequenceForTransitionFromMediaItem(current, static_cast<int>(state), mediaItem());
        // This receiver kind overrides any table result with SetURI then Play.
        if (OVLReceiverKinds::kind(alias).sendsURIThenPlay) chosen = std::vector<std::string>{"SetURI", "Play"};
        if (!chosen) {
            OVLLogMessage(this, "Will use the safest sequence.");
            chosen = sequences ? sequences->defaultSequence() : std::nullopt;
        }
    }
    // A renderer without a sequence table would get no step at all and never start.
    std::vector<std::string> steps = chosen.value_or(std::vector<std::string>{"SetURI"});

    // On a stopped or empty transport, Play is appended so the transport is started after the
    // sequence.
    if (state == State::Stopped || state == State::NoMediaPresent) {
        OVLLogMessage(this, "Transport is stopped; will send Play action after action sequence");
        steps.push_back("Play");
        // On an empty transport, the InitWithMp4 workaround puts an extra SetURI first.
        // performAction sends the splash form of SetURI only when exactly three steps remain
        // queued behind it.
        if (renderer->isWorkaroundEnabled("InitWithMp4") && state == State::NoMediaPresent) {
            steps.insert(steps.begin(), "SetURI");
            OVLLogMessage(this, fmt::format("ACTION SEQUENCE for ACRyan: {}",
                                            sequenceText({steps.begin(), steps.end()})));
        }
        // With DontStopWhenAlreadyStopped, a leading Stop is dropped; e.g. (Stop, SetURI) becomes
        // (SetURI, Play).
        if (!steps.empty() && renderer->isWorkaroundEnabled("DontStopWhenAlreadyStopped") && steps.front() == "Stop") {
            OVLLogMessage(this, "Omitting the initial Stop action, since the transport is already stopped");
            steps.erase(steps.begin());
        }
    }
    return steps;
}

void OVLPlaybackTask::_prepareActionSequenceForCurrentState() {
    const auto steps = _actionSequenceForCurrentState();
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // Replaces any earlier queue whole; performNextActionAfterDelay consumes it from the
        // front.
        actionSequence_.assign(steps.begin(), steps.end());
        text = sequenceText(actionSequence_);
    }
    OVLLogMessage(this, fmt::format("Using sequence: {}", text));
}

void OVLPlaybackTask::performFirstAction() {
    OVLLogMessage(this, "Starting sequence");
    // The first step waits initialDelay(). Later steps wait kDelayAfterAnswer, kSkipDelay or
    // kRetryDelay, depending on how the previous one ended.
    performNextActionAfterDelay(initialDelay());
}

void OVLPlaybackTask::performNextActionAfterDelay(double seconds) {
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        done = actionSequence_.empty();
        if (!done) {
            currentAction_ = actionSequence_.front();
            // Each Stop taken off queues one more Play at the end; e.g. (Stop, SetURI) on a
            // playing transport runs as Stop, SetURI, Play.
            if (currentAction_ == "Stop") actionSequence_.push_back("Play");
            actionSequence_.pop_front();
        }
    }
    // An empty queue ends the sending: the task starts listening for state changes instead.
    if (done) {
        allActionsSent();
        return;
    }
    performCurrentActionOnMainThreadAfterDelay(seconds);
}

void OVLPlaybackTask::performCurrentActionOnMainThreadAfterDelay(double seconds) {
    auto* loop = mainLoop();
    // Without a main loop the step runs at once on the caller's thread, and the delay is ignored.
    if (!loop) {
        performCurrentAction();
        return;
    }
    const auto delay = std::chrono::duration_cast<platform::RunLoop::duration>(std::chrono::duration<double>(seconds));
    // The weak_ptr means a task destroyed before the delay ends is skipped.
    auto timer = loop->scheduleAfter(delay, [weak = std::weak_ptr<OVLMediaRendererTask>(shared_from_this())] {
        if (auto task = std::static_pointer_cast<OVLPlaybackTask>(weak.lock())) task->performCurrentAction();
    });
    std::lock_guard lock(mutex_);
    // Only the latest step timer is kept; the destructor cancels it.
    stepTimer_ = timer;
}

void OVLPlaybackTask::performCurrentAction() { performAction(currentAction()); }

void OVLPlaybackTask::performAction(const std::string& action) {
    OVLLogMessage(this, fmt::format("performAction {}", action));
    auto renderer = mediaRenderer();
    if (!renderer) return;
    if (action == "SetURI") {
        size_t remaining = 0;
        {
            std::lock_guard lock(mutex_);
            remaining = actionSequence_.size();
        }
        auto state = renderer->state();
        // The splash form needs all three: InitWithMp4, an empty transport, and exactly three
        // steps still queued behind this one.
        if (renderer->isWorkaroundEnabled("InitWithMp4") && state &&
            state->transportState() == State::NoMediaPresent && remaining == 3) {
            // Without a splash video (none is handed out) the normal form goes out instead.
            const auto hook = services().movieLogoMediaItem;
            // A missing hook or a null item falls through to the normal SetURI.
            if (auto splash = hook ? hook() : nullptr) {
                sendSplashSetURI(splash);
                return;
            }
        }
        sendSetURI();
    } else if (action == "Stop") {
        incrementTaskState();
        renderer->stop(shared_from_this());
    } else if (action == "Reset") {
        // Reset is a SetAVTransportURI with empty URI and metadata, so its answer continues the
        // sequence like any SetURI.
        renderer->setAVTransportURI(shared_from_this(), "", "");
    } else if (action == "Play") {
        auto device = this->device();
        const auto& finders = renderer->services().finders;
        // Play is tried in order: a Cast receiver, a family that plays the device, a family that
        // owns it but has playback off, then any other non-UPnP kind. Only UPnP renderers, or a
        // missing device, get the UPnP Play action.
        if (device && device->mrType() == OVLRendererKind::Chromecast) {
            playOnCast();
        } else if (auto family = device ? finders.playing(*device) : nullptr) {
            playOnFamily(family);
        } else if (auto owner = device ? finders.owner(*device) : nullptr) {
            OVLLogMessage(this, fmt::format("{} playback is switched off; nothing sent", owner->familyName()));
            // No answer will come for this step, so the task ends here to let the queue move on.
            finishTask();
        } else if (device && device->mrType() != OVLRendererKind::UPnPRenderer) {
            OVLLogMessage(this, "No family plays on this receiver; nothing sent");
            finishTask();
        } else {
            renderer->play(shared_from_this());
        }
    } else {
        // A step this task does not know sends nothing; the sequence goes on without it.
        performNextActionAfterDelay(0);
    }
}

void OVLPlaybackTask::sendSplashSetURI(const std::shared_ptr<OVLMediaItem>& splash) {
    auto renderer = mediaRenderer();
    const std::string uri = splash->uri().value_or("");
    const std::string metadata = splash->getDidlForURI(uri, renderer);
    renderer->setAVTransportURI(shared_from_this(), uri, metadata);
    OVLLogMessage(this, "SETAV MP4 for ACRyan");
}

void OVLPlaybackTask::sendSetURI() {
    auto renderer = mediaRenderer();
    auto item = mediaItem();
    if (!renderer || !item) return;
    // The URI and item are recorded on the renderer before sending. The next task's sequence
    // choice compares the renderer's current item against this item.
    renderer->setLastRequestedURI(URI());
    renderer->setLastRequestedMediaItem(item);

    auto resource = item->mainResource();
    // The resource's own type wins; the item's guess is used only when the resource has none.
    const std::string type = resource->contentType().value_or(item->guessedContentType());
    if (auto device = this->device(); device && renderer->services().capabilities) {
        std::string replacedType;
        std::optional<std::string> replacedFeatures;
        renderer->services().capabilities->getContentType(&replacedType, &replacedFeatures, type, *device);
        // The capabilities table replaces type and DLNA features only when it gives both.
        if (!replacedType.empty() && replacedFeatures) {
            resource->setContentType(replacedType);
            resource->setDLNA_PN(replacedFeatures);
        }
    }

    // Metadata goes out unless the NoMetadata flag or the DontSendMetadata workaround forbids it;
    // then only the bare URI is set.
    if (!(flags() & OVLPlaybackFlagNoMetadata) && !renderer->isWorkaroundEnabled("DontSendMetadata")) {
        // Kinds that accept any profile get the wildcard DLNA profile "*".
        if (OVLReceiverKinds::kind(rendererAlias()).anyDLNAProfile) resource->setDLNA_PN(std::string("*"));
        // The stored URI is rewritten first, so the DIDL and the action carry the same escaped
        // form.
        setURI(rewriteURI(URI()));
        const std::string uri = URI();
        const std::string metadata = item->getDidlForURI(uri, renderer);
        renderer->setAVTransportURI(shared_from_this(), uri, metadata);
    } else {
        renderer->setAVTransportURI(shared_from_this(), URI(), "");
    }
}

void OVLPlaybackTask::playOnCast() {
    auto device = this->device();
    const auto renderers = rendererServices();
    const std::string uri = URI();
    // Cast playback needs the support hook present and returning true, and a non-empty URI.
    if (renderers.chromecastSupport && renderers.chromecastSupport() && !uri.empty()) {
        std::string url = uri;
        if (uri.find("mirror://") != std::string::npos) {
            if (auto parsed = boost::urls::parse_uri_reference(uri)) {
                boost::urls::url components(*parsed);
                components.set_query(fmt::format("alias={}", rendererAlias()));
                url = std::string(components.buffer());
            }
        }
        auto cast = renderers.chromecastController;
        auto castDevice = std::dynamic_pointer_cast<ChromecastDevice>(device);
        if (cast && castDevice)
            cast->playOnDevice(castDevice, url, "Orvanelle", std::const_pointer_cast<OVLPlaybackOptions>(playbackOptions()));
        else
            OVLLogMessage(this, "WARNING: no Cast controller for this receiver");
    } else {
        OVLLogMessage(this, "Cast playback is switched off; nothing sent");
    }
    // Also when nothing could be sent: a task left unfinished would hold the queue for good.
    finishTask();
}

void OVLPlaybackTask::playOnFamily(const std::shared_ptr<ReceiverFamily>& family) {
    handMediaTo(family);
    // The family plays on its own from here; the queue moves on.
    finishTask();
}

void OVLPlaybackTask::handMediaTo(const std::shared_ptr<ReceiverFamily>& family) {
    auto device = this->device();
    const std::string uri = URI();
    if (uri.empty()) {
        OVLLogMessage(this, fmt::format("No media for the {} player; nothing sent", family->familyName()));
        return;
    }
    // The hand-over record tells whether this family has a screen route and whether it follows
    // redirects for this device.
    const auto handOver = family->mediaHandOver(*device);
    auto item = mediaItem();
    const auto itemType = item ? item->mainResource()->contentType() : std::nullopt;
    const auto parsed = boost::urls::parse_uri(uri);
    const bool screen = parsed && platform::equalsIgnoringASCIICase(std::string_view(parsed->scheme()), "mirror");
    // A screen URI with a screen route goes through a fresh screen context. Any HLS context of
    // this task is closed first, and the family plays the context URI once the context exists.
    if (screen && !handOver.screenRoute.empty()) {
        clearHLSContext();
        openScreenContext(handOver.screenRoute, [weak = std::weak_ptr<OVLMediaRendererTask>(shared_from_this()), family,
                                                 device](const std::string& routeURI) {
            // If the task is gone when the context is ready, nothing plays.
            auto task = std::static_pointer_cast<OVLPlaybackTask>(weak.lock());
            if (!task) return;
            task->setURI(routeURI);
            OVLLogMessage(task.get(), fmt::format("{} screen context uri: {}", family->familyName(),
                                                  OVLCommon::URLForLog(routeURI)));
            auto item = task->mediaItem();
            family->playMedia(routeURI, item ? item->mainResource()->contentType() : std::nullopt, device);
        });
        return;
    }
    OVLLogMessage(this, fmt::format("{} uri: {}", family->familyName(), OVLCommon::URLForLog(uri)));
    const auto options = playbackOptions();
    // Families that do not follow redirects, and screen URIs, get the URI as it stands, with the
    // item's type.
    if (!handOver.followsRedirects || screen) {
        family->playMedia(uri, itemType, device);
        return;
    }
    // With the follower disabled, the options' forced type goes out instead of the item's.
    if (options->disableRedirectFollower()) {
        family->playMedia(uri, options->forcedContentType(), device);
        return;
    }
    // A file of our own server has nothing to follow: its type is the media model's.
    if (isServedByOurServer(uri)) {
        family->playMedia(uri, itemType, device);
        return;
    }
    // Stored in follower_ under mutex_, so the task holds the follower during resolution. Its
    // callback plays the final destination with the type found there.
    auto follower = OVLRedirectFollower::initWithURL(uri, services_.http);
    {
        std::lock_guard lock(mutex_);
        follower_ = follower;
    }
    // A failed resolution reports nothing; the player is simply not asked.
    follower->resolveWithBlock(
        [family, device](const std::shared_ptr<OVLRedirectFollower>& found, const std::string& destination) {
            family->playMedia(destination, found ? found->contentType() : std::nullopt, device);
        },
        nullptr);
}

std::string OVLPlaybackTask::serverRouteURI(const std::string& route, const std::string& contextID,
                                            bool withToken) const {
    const auto& s = services();
    std::string base = s.httpServerURL ? s.httpServerURL() : std::string();
    if (!base.empty() && base.back() != '/') base += '/';
    std::string uri = base + route + "/" + contextID;
    // The live screen routes answer only requests carrying the server's token.
    if (withToken && s.liveStreamToken) uri += "?token=" + s.liveStreamToken();
    return uri;
}

// ---- answers -------------------------------------------------------------------------------

void OVLPlaybackTask::onStopResult() {
    // The answer came, so its timer is dropped before the next step is scheduled.
    stopActionResponseTimer();
    performNextActionAfterDelay(kDelayAfterAnswer);
}

void OVLPlaybackTask::onSetAVTransportURIResult() {
    stopActionResponseTimer();
    performNextActionAfterDelay(kDelayAfterAnswer);
}

// A Play answer ends the sending even if steps remain queued.
void OVLPlaybackTask::onPlayResult() { allActionsSent(); }

void OVLPlaybackTask::allActionsSent() {
    // From here the task waits for the renderer's state notifications to decide when it is done.
    if (gateway_) gateway_->RegisterObserver(self(), OVL_DEVICE_STATE_CHANGED);
    actionsSent();
}

void OVLPlaybackTask::stopListening() {
    if (gateway_) gateway_->UnregisterObserver(this);
}

void OVLPlaybackTask::didReceiveNotification(const platform::Notification& notification) {
    auto renderer = mediaRenderer();
    // Every renderer posts its state; only this task's own renderer decides about it.
    if (notification.object && notification.object.get() != static_cast<const void*>(renderer.get())) return;
    // An invalidated task stops listening and ends without an error.
    if (!isValid()) {
        stopListening();
        handleTaskInvalid();
        return;
    }
    auto state = renderer ? renderer->state() : nullptr;
    if (!state) return;
    if (notification.name == OVL_DEVICE_STATE_CHANGED) {
        const State transport = state->transportState();
        // Playing ends the task; Stopped ends it too when the picture-display workaround is on.
        if (transport == State::Playing ||
            (transport == State::Stopped && renderer->isWorkaroundEnabled("XBMCPictureDisplayBug"))) {
            stopListening();
            finishTask();
        }
    }
    const Status status = state->transportStatus();
    // Status is checked on every notification from this renderer, not only state changes: an error
    // or media end closes this task's HLS context.
    if (status == Status::ErrorOccurred || status == Status::MediaEnd) clearHLSContext();
}

void OVLPlaybackTask::onGetTransportInfoResult(const std::string& state, const std::string&, int64_t) {
    OVLLogMessage(this, fmt::format("onGetTransportInfoResult: {}", state));
    stopActionResponseTimer();
    // Only a STOPPED transport gets the splash picture.
    if (state != "STOPPED") return;
    const auto hook = services().logoMediaItem;
    auto splash = hook ? hook() : nullptr;
    // No splash picture is handed out in this system: nothing to put on the player then.
    if (!splash) return;
    auto renderer = mediaRenderer();
    if (!renderer) return;
    const std::string metadata = splash->getDidlForURI(URI(), renderer);
    renderer->setAVTransportURI(shared_from_this(), splash->uri().value_or(""), metadata);
}

void OVLPlaybackTask::clearHLSContext() {
    std::optional<std::string> id;
    {
        std::lock_guard lock(mutex_);
        // exchange takes and clears the ID under the lock, so the context is closed at most once
        // even when two paths arrive together.
        id = std::exchange(hlsContextId_, std::nullopt);
    }
    if (id) services_.hlsClient->closeContextWithID(*id);
}

std::string OVLPlaybackTask::rewriteURI(const std::optional<std::string>& uri) {
    // An absent URI gives an empty string. One that will not parse, or has no query, comes back
    // unchanged.
    if (!uri) return "";
    auto parsed = boost::urls::parse_uri_reference(*uri);
    if (!parsed || !parsed->has_query()) return *uri;
    static const std::string kEscaped = "!*'();:@&=+$,/?%#[]\" ";
    // Only the query is rewritten: the same text in the path names another resource.
    const size_t queryStart = uri->find('?');
    std::string head = uri->substr(0, queryStart);
    std::string query = uri->substr(queryStart);
    for (const auto& param : parsed->params()) {
        if (!param.has_value || param.value.empty()) continue;
        const std::string value = param.value;
        std::string encoded;
        for (unsigned char c : value) {
            if (kEscaped.find(static_cast<char>(c)) != std::string::npos) encoded += fmt::format("%{:02X}", c);
            else encoded += static_cast<char>(c);
        }
        if (encoded == value) continue;
        // Every occurrence in the query is replaced. The search resumes after the inserted text,
        // so an encoded value is not matched again.
        for (size_t at = query.find(value); at != std::string::npos; at = query.find(value, at + encoded.size())) {
            query.replace(at, value.size(), encoded);
        }
    }
    return head + query;
}

// "m3u8" anywhere in the URL counts, a query parameter included.
bool OVLPlaybackTask::isHLSURL(const std::string& url) { return url.find("m3u8") != std::string::npos; }

// ---- failures, retries and the fallback sequence -------------------------------------------

void OVLPlaybackTask::startActionResponseTimer(double seconds) {
    // Sets that often leave actions unanswered get a short wait per step, then the step is skipped.
    OVLMediaRendererTask::startActionResponseTimer(skipsFailedActions() ? kSkippingResponseTimeout : seconds);
}

// Decided per call from the receiver alias; it governs timer length, timeouts and error handling
// below.
bool OVLPlaybackTask::skipsFailedActions() const {
    return OVLReceiverKinds::kind(rendererAlias()).skipsFailedActions;
}

// Skipping kinds move on to the next step after kSkipDelay instead of reporting a timeout.
void OVLPlaybackTask::actionResponseTimeout() {
    if (skipsFailedActions()) {
        stopActionResponseTimer();
        performNextActionAfterDelay(kSkipDelay);
        return;
    }
    OVLMediaRendererTask::actionResponseTimeout();
}

void OVLPlaybackTask::handleTimeout() {
    // Skipping kinds ignore transport timeouts; their short response timer moves them on instead.
    if (skipsFailedActions()) return;
    OVLMediaRendererTask::handleTimeout();
}

// Tried in order: skip if this kind skips and steps remain; give up if the renderer's stop-retry
// flag is set, clearing its retry flag; otherwise retry the same step until the limit, then judge
// the error.
void OVLPlaybackTask::handleError(uint64_t code, const std::string& description) {
    stopActionResponseTimer();
    bool stepsLeft = false;
    {
        std::lock_guard lock(mutex_);
        stepsLeft = !actionSequence_.empty();
    }
    if (skipsFailedActions() && stepsLeft) {
        performNextActionAfterDelay(kSkipDelay);
        return;
    }
    auto renderer = mediaRenderer();
    if (renderer && renderer->isStopRetry()) {
        renderer->setRetryFlag(false);
        handleActionResponseError(code, description);
        return;
    }
    if (!retryActionAfterErrorCode(code, description)) handleActionResponseError(code, description);
}

bool OVLPlaybackTask::retryActionAfterErrorCode(uint64_t code, const std::string& description) {
    int64_t counter = 0;
    {
        std::lock_guard lock(mutex_);
        // Read and bumped under the lock: with a limit of N, counters 0 to N-1 retry and the call
        // that sees N gives up.
        counter = actionResendCounter_++;
    }
    auto renderer = mediaRenderer();
    // Past the limit the renderer is marked to stop retrying, so the next handleError goes
    // straight to judging.
    if (counter >= kMaxResends) {
        if (renderer) {
            renderer->setRetryFlag(false);
            renderer->setStopRetry(true);
        }
        return false;
    }
    if (renderer) renderer->setRetryFlag(true);
    auto device = this->device();
    // For 705 on kinds that approve senders over DLNA, RendererUnauthorizedDeviceNotification is
    // posted with the code, name and product cap. A device without a friendly name is named by the
    // localized lock text.
    if (code == 705 && device && OVLReceiverKinds::kind(device->alias()).approvesSenderOverDLNA) {
        platform::ValueDictionary info;
        info.set("ErrorCode", int64_t{705});
        info.set("DeviceFriendlyName",
                 device->friendlyName().value_or(localized("Transport is locked,Allow connection")));
        info.set("DeviceProductCap", device->productCap().value_or(""));
        if (auto* center = rendererServices().center)
            center->post(RendererUnauthorizedDeviceNotification, shared_from_this(), std::move(info));
        OVLLogMessage(this, "Received 705 - Transport is locked!!!");
    }
    OVLLogMessage(this, fmt::format("Error while sending action: {}; ({} - {}) retrying... ({})", currentAction(), code,
                                    description, counter + 1));
    // The same step is re-sent after kRetryDelay; currentAction_ stays, so the queue does not
    // advance.
    performCurrentActionOnMainThreadAfterDelay(kRetryDelay);
    return true;
}

// Skipping kinds move on. Otherwise 701 continues the queue or falls back. 705 retries, then falls
// back, then reports a localized message. 716 reports a localized message, 718 with CurrentlyInUse
// asks for transport info and reports, and any other code is reported as received.
void OVLPlaybackTask::handleActionResponseError(uint64_t code, const std::string& description) {
    stopActionResponseTimer();
    if (skipsFailedActions()) {
        performNextActionAfterDelay(kSkipDelay);
        return;
    }
    auto renderer = mediaRenderer();
    switch (code) {
        case 701:
            // Falls back only when nothing is left queued and this kind does not skip; otherwise
            // the next step runs.
            if (_continueOrStartFallbackSequence()) return;
            handleActionResponseError(code, description, true);
            return;
        case 705:
            if (retryActionAfterErrorCode(code, description)) return;
            if (_startFallbackSequence()) return;
            handleActionResponseError(705,
                                      localized(
                                          "Transport locked|The device cannot be controlled at this moment, try again "
                                          "later or restart the device"),
                                      true);
            return;
        case 716:
            handleActionResponseError(716,
                                      localized(
                                          "Resource not found|Your device cannot reach the content. It maybe be because "
                                          "it's not capable of playing it or there are some network problems."),
                                      true);
            return;
        case 718:
            if (renderer && renderer->isWorkaroundEnabled("CurrentlyInUse")) {
                renderer->getTransportInfo(shared_from_this());
                // Reported through the base handleError, so as kActionError, after the
                // transport-info request. A STOPPED answer to it may put the splash picture up.
                OVLMediaRendererTask::handleError(
                    718, localized(
                             "Your WD TV is currently in use|Please press the STOP or HOME button on the WD TV Remote "
                             "Control to stop the current playback to enable the use of Orvanelle."));
                return;
            }
            break;
        default:
            break;
    }
    handleActionResponseError(code, description, true);
}

// The bool only selects this overload: it ends the judging by going to the base report, which
// carries kJudgedAnswer.
void OVLPlaybackTask::handleActionResponseError(uint64_t code, const std::string& description, bool) {
    OVLMediaRendererTask::handleActionResponseError(code, description);
}

bool OVLPlaybackTask::_continueOrStartFallbackSequence() {
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        empty = actionSequence_.empty();
    }
    if (empty && !skipsFailedActions()) return _startFallbackSequence();
    performNextActionAfterDelay(kSkipDelay);
    return true;
}

// The fallback runs once per task; a second call returns false, so the caller reports the error
// instead.
bool OVLPlaybackTask::_startFallbackSequence() {
    auto renderer = mediaRenderer();
    auto sequences = renderer ? renderer->sequences() : nullptr;
    const auto reset = sequences ? sequences->resetSequence().value_or(std::vector<std::string>{})
                                 : std::vector<std::string>{};
    {
        std::lock_guard lock(mutex_);
        if (fallbackSequenceRunning_) return false;
        fallbackSequenceRunning_ = true;
        // The resend counter restarts, and the queue becomes the reset sequence. Without a table
        // the queue is empty, and the first step then only ends the sending.
        actionResendCounter_ = 0;
        actionSequence_.assign(reset.begin(), reset.end());
    }
    performFirstAction();
    return true;
}

// ---- accessors -----------------------------------------------------------------------------

std::shared_ptr<OVLMediaItem> OVLPlaybackTask::mediaItem() const {
    std::lock_guard lock(mutex_);
    return mediaItem_;
}

void OVLPlaybackTask::setMediaItem(std::shared_ptr<OVLMediaItem> item) {
    std::lock_guard lock(mutex_);
    mediaItem_ = std::move(item);
}

uint32_t OVLPlaybackTask::flags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}

void OVLPlaybackTask::setFlags(uint32_t flags) {
    std::lock_guard lock(mutex_);
    flags_ = flags;
}

std::string OVLPlaybackTask::currentAction() const {
    std::lock_guard lock(mutex_);
    return currentAction_;
}

void OVLPlaybackTask::setCurrentAction(std::string action) {
    std::lock_guard lock(mutex_);
    currentAction_ = std::move(action);
}

std::optional<std::string> OVLPlaybackTask::hlsContextId() const {
    std::lock_guard lock(mutex_);
    return hlsContextId_;
}

void OVLPlaybackTask::setHlsContextId(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    hlsContextId_ = std::move(id);
}

std::shared_ptr<const OVLPlaybackOptions> OVLPlaybackTask::playbackOptions() const {
    std::lock_guard lock(mutex_);
    return playbackOptions_;
}

std::string OVLPlaybackTask::URI() const {
    std::lock_guard lock(mutex_);
    return URI_;
}

void OVLPlaybackTask::setURI(std::string uri) {
    std::lock_guard lock(mutex_);
    URI_ = std::move(uri);
}

std::string OVLPlaybackTask::rendererAlias() const {
    std::lock_guard lock(mutex_);
    return rendererAlias_;
}

double OVLPlaybackTask::initialDelay() const {
    std::lock_guard lock(mutex_);
    return initialDelay_;
}

int64_t OVLPlaybackTask::actionResendCounter() const {
    std::lock_guard lock(mutex_);
    return actionResendCounter_;
}

bool OVLPlaybackTask::fallbackSequenceRunning() const {
    std::lock_guard lock(mutex_);
    return fallbackSequenceRunning_;
}

// Returns a copy: the caller gets a snapshot, not the live queue.
std::vector<std::string> OVLPlaybackTask::actionSequence() const {
    std::lock_guard lock(mutex_);
    return {actionSequence_.begin(), actionSequence_.end()};
}

}  // namespace orv
