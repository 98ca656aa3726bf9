/*
 * Tracks the current renderer's playback state and carries out the application's device and media
 * commands. An instance built by create holds weak Links to the SDK state, the service manager and
 * the movie-player observer. It subscribes to the registry's device list and current renderer, to
 * the gateway's device broadcasts and to the centre's Cast, Roku, receiver-app and LG progress
 * broadcasts, and it folds each report into observable values such as transport state, position,
 * duration, volume and mute. Commands go through Actions, which copies the Links and resolves the
 * registry, controllers and receiver families at every call. The class methods build Actions from
 * the current root's instance. Two alias checks read shipped receiver lists and write CSV and
 * plist results.
 */
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLDLNA/Cast/ChromecastController.h"
#include "OVLDLNA/Cast/OCMediaStatus.h"
#include "OVLDLNA/Families/LG/LGTVWSFinder.h"
#include "OVLDLNA/Families/LG/OVLLGTVWSDeviceControl.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinder.h"
#include "OVLDLNA/HLS/OVLHLSHandler.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererDeviceList.h"
#include "OVLSDK/FeatureProtocol.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/OVLSDKRoot.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanelleDelegate.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/RunLoop.h"

namespace orv {

namespace {

using State = OVLDeviceTransportState;

// Turns a public transport state into the int32 code stored in transportState_ and compared
// against it.
constexpr int32_t code(State s) { return static_cast<int32_t>(s); }

using Links = Orvanelle_DevicesAndMedia::Links;

// What the instance was handed; null where the root is gone or handed nothing.
std::shared_ptr<OrvanellePrivate> sdk(const Links& l) { return l.sdk.lock(); }
// Every helper locks its weak link at each call, so a gone manager makes every dependent lookup
// answer null.
std::shared_ptr<OVLServiceManager> services(const Links& l) { return l.services.lock(); }
std::shared_ptr<OVLMoviePlayerObserver> moviePlayer(const Links& l) { return l.moviePlayer.lock(); }
// The Cast controller is reached through the manager; it is null when the manager is gone.
std::shared_ptr<ChromecastController> castController(const Links& l) {
    auto m = services(l);
    return m ? m->chromecastController() : nullptr;
}
std::shared_ptr<OVLMediaControllerWrapper> registry(const Links& l) {
    auto m = services(l);
    return m ? m->mediaControllerWrapper() : nullptr;
}

// The switches the SDK started with; all off before the start.
std::shared_ptr<FeatureProtocol> features(const Links& l) {
    auto s = sdk(l);
    return s ? s->features() : nullptr;
}
// Each switch is off when there is no SDK state or no features record yet.
bool castSupport(const Links& l) { auto f = features(l); return f && f->CHROMECAST_SUPPORT(); }
bool samsungSupport(const Links& l) { auto f = features(l); return f && f->SAMSUNGNATIVE_SUPPORT(); }
bool zuzSupport(const Links& l) { auto f = features(l); return f && f->ZUZ_SUPPORT(); }
bool fireTVSupport(const Links& l) { auto f = features(l); return f && f->FIRETV_SUPPORT(); }

OVLFamilyFinders families(const Links& l) {
    auto m = services(l);
    // Without a manager the finders are default-constructed.
    return m ? m->finders() : OVLFamilyFinders{};
}

// The class methods act through the current root's instance.
std::shared_ptr<Orvanelle_DevicesAndMedia> currentInstance() { return OVLSDKRoot::current().devicesAndMedia; }
// Actions built on a null instance get empty Links, so every command does nothing and every lookup
// through them answers null.
Orvanelle_DevicesAndMedia::Actions currentActions() { return Orvanelle_DevicesAndMedia::Actions(currentInstance()); }

std::string aliasOf(const Orvanelle_DevicesAndMedia::DevicePtr& d) {
    // Empty for a null device and for a device without an alias.
    return d ? d->alias().value_or("") : "";
}

int32_t mapRendererState(int32_t r) {
    // Renderer codes 0 to 5 go to the public states; any other value, for example 7, gives
    // Undefined.
    switch (r) {
        case 0: return code(State::Playing);
        case 1: return code(State::Paused);
        case 2: return code(State::Stopped);
        case 3: return code(State::Transitioning);
        case 4: return code(State::NoMediaPresent);
        case 5: return code(State::Buffering);
        default: return code(State::Undefined);
    }
}

int32_t mapStatusString(const platform::Value& status) {
    // A non-string status is Undefined. "finished" and "error" both give Stopped, so the callers
    // check for "finished" separately to mark completion.
    if (!status.isString()) return code(State::Undefined);
    const std::string s = status.stringValue();
    if (s == "playing") return code(State::Playing);
    if (s == "paused") return code(State::Paused);
    if (s == "stopped" || s == "finished" || s == "error") return code(State::Stopped);
    if (s == "buffering") return code(State::Buffering);
    if (s == "none") return code(State::NoMediaPresent);
    return code(State::Undefined);
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two missing values are not equal, so records without a name or host never count as the same
    // TV.
    return a && b && *a == *b;
}

void onMainLoop(platform::RunLoop* main, platform::RunLoop::Task task) {
    // Without a main loop the task runs at once on the calling thread.
    if (main) {
        main->post(std::move(task));
    } else {
        task();
    }
}

// The code a renderer's failed play reports.
constexpr int32_t kPlaybackFailedCode = 6;

// Hands the receiver the URL; one that refuses it cannot play it now, so the play goes no
// further and the delegate hears that it failed.
bool receiverRefusedURL(const Links& l, const Orvanelle_DevicesAndMedia::DevicePtr& d, const std::string& url) {
    // A null device is not a refusal; only a result equal to false from setPlaybackURL stops the
    // play.
    if (!d || d->setPlaybackURL(url) != false) return false;
    OVLLogMessage(nullptr, fmt::format("ERROR: {} cannot play now; nothing is played",
                                       d->friendlyName().value_or("the receiver")));
    auto s = sdk(l);
    // The delegate hears code 6 even though nothing was sent to the renderer.
    if (auto delegate = s ? s->delegate() : nullptr) delegate->playbackFailedWithError(kPlaybackFailedCode);
    return true;
}

}  // namespace

// ---- the instance ----------------------------------------------------------------------

std::shared_ptr<Orvanelle_DevicesAndMedia> Orvanelle_DevicesAndMedia::create(Links links) {
    // init needs weak_from_this and shared_from_this, so it runs only after the shared_ptr owns
    // the instance.
    std::shared_ptr<Orvanelle_DevicesAndMedia> made(new Orvanelle_DevicesAndMedia(std::move(links)));
    made->init();
    return made;
}

Orvanelle_DevicesAndMedia& Orvanelle_DevicesAndMedia::sharedInstance() {
    auto current = currentInstance();
    // The result is a reference, so a missing instance throws std::logic_error instead of
    // answering null.
    if (!current) throw std::logic_error("Orvanelle_DevicesAndMedia: no SDK root has been built");
    // The root holds it for as long as it is current.
    return *current;
}

namespace {

namespace fs = std::filesystem;

// The column order here matches the fields aliasCheckLine prints, one line per entry.
constexpr char kAliasCheckHeader[] = "referenceAlias,manufacturer,manufacturerURL,modelName,modelURL,friendlyName\n";
// Written as referenceAlias into entries whose alias did not resolve.
constexpr char kNoAliasMatch[] = "no_SDK_alias_match";

// A shipped list of receiver descriptions; nothing when it is missing or not a list.
std::optional<platform::ValueArray> aliasCheckEntries(const std::string& name) {
    // Looked up in the resources directory as the given name plus ".plist".
    const fs::path path = platform::Paths::resourcesDir() / (name + ".plist");
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file answers nothing without logging.
    if (!in) return std::nullopt;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    auto list = platform::PropertyList::propertyListWithData(std::string_view(data), &error);
    // A parse failure and a list that is not an array are both logged, and both answer nothing.
    if (!list || !list->isArray()) {
        OVLLogMessage(nullptr, fmt::format("{} is not a list of receivers: {}", path.string(), error));
        return std::nullopt;
    }
    return *list->array();
}

std::optional<std::string> entryField(const platform::ValueDictionary& entry, const std::string& key) {
    const platform::Value* v = entry.find(key);
    // Missing values and non-string values both count as absent.
    if (!v || !v->isString()) return std::nullopt;
    return *v->string();
}

std::optional<std::string> resolvedAlias(const platform::ValueDictionary& entry,
                                         const OVLRendererCapabilitiesManager& capabilities) {
    // A throwaway device holding only the entry's five description fields, so the capabilities
    // manager resolves the alias from those fields alone.
    auto device = std::make_shared<OVLRendererDevice>();
    device->setFriendlyName(entryField(entry, "friendlyName"));
    device->setManufacturer(entryField(entry, "manufacturer"));
    device->setManufacturerURL(entryField(entry, "manufacturerURL"));
    device->setModelName(entryField(entry, "modelName"));
    device->setModelURL(entryField(entry, "modelURL"));
    return capabilities.aliasForRendererDevice(*device);
}

std::string aliasCheckLine(const platform::ValueDictionary& entry) {
    // A missing value prints as the original's nil did.
    auto field = [&](const char* key) { return entryField(entry, key).value_or("(null)"); };
    return fmt::format("{},{},{},{},{},{}\n", field("referenceAlias"), field("manufacturer"),
                       field("manufacturerURL"), field("modelName"), field("modelURL"), field("friendlyName"));
}

void writeAliasCheckResult(const std::string& name, const platform::ValueArray& entries, const std::string& text) {
    const fs::path dir = platform::Paths::dataDir();
    // The data directory is created first, so the writes below do not fail on a fresh install.
    platform::Paths::ensureDirectory(dir);
    std::string error;
    // The entries are saved as an XML plist. If serialisation fails, only the log records it, and
    // the CSV below is still written.
    if (auto data = platform::PropertyList::dataWithPropertyList(platform::Value(entries),
                                                                 platform::PropertyList::Format::Xml, &error)) {
        // A temporary stream writes and closes at the end of the statement; trunc replaces any
        // earlier result of the same name.
        std::ofstream(dir / (name + ".plist"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
    } else {
        OVLLogMessage(nullptr, fmt::format("{}.plist not written: {}", name, error));
    }
    // The CSV is always written, with only its header line when there are no entries.
    std::ofstream(dir / (name + ".csv"), std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// Entries that are not dictionaries are skipped. An entry fails when it has no referenceAlias or
// when its alias resolves to something else or to nothing; for example, reference "X" resolving to
// "Y" ends up in devicesFailed.
void Orvanelle_DevicesAndMedia::capabilitiesUnitTest(const OVLRendererCapabilitiesManager& capabilities) {
    const auto entries = aliasCheckEntries("detectedDevicesReferenceTestSet");
    if (!entries) return;
    platform::ValueArray failed;
    std::string text = kAliasCheckHeader;
    for (const platform::Value& value : *entries) {
        const platform::ValueDictionary* entry = value.dictionary();
        if (!entry) continue;
        const auto reference = entryField(*entry, "referenceAlias");
        // Comparing two optionals makes an empty resolved alias unequal to any present reference.
        if (!reference || reference != resolvedAlias(*entry, capabilities)) {
            failed.push_back(value);
            text += aliasCheckLine(*entry);
        }
    }
    // Written even when nothing failed, so results from an earlier run do not linger.
    writeAliasCheckResult("devicesFailed", failed, text);
}

void Orvanelle_DevicesAndMedia::capabilitiesUnitTestProduceTestSet(
    const OVLRendererCapabilitiesManager& capabilities) {
    // Each dictionary entry is copied, given the alias it resolves to (or the no-match marker) as
    // referenceAlias, and sorted into the matched or the unmatched output.
    const auto entries = aliasCheckEntries("detectedDevices20182019");
    if (!entries) return;
    platform::ValueArray matched;
    platform::ValueArray unmatched;
    std::string matchedText = kAliasCheckHeader;
    std::string unmatchedText = kAliasCheckHeader;
    for (const platform::Value& value : *entries) {
        const platform::ValueDictionary* found = value.dictionary();
        if (!found) continue;
        // Copied so that the loaded list is left as it was.
        platform::ValueDictionary entry = *found;
        const auto alias = resolvedAlias(entry, capabilities);
        // Set before aliasCheckLine, so the CSV line shows the resolved alias or the marker.
        entry.set("referenceAlias", alias.value_or(kNoAliasMatch));
        if (alias) {
            matchedText += aliasCheckLine(entry);
            matched.push_back(std::move(entry));
        } else {
            unmatchedText += aliasCheckLine(entry);
            unmatched.push_back(std::move(entry));
        }
    }
    writeAliasCheckResult("devicesMatchedAlias", matched, matchedText);
    writeAliasCheckResult("devicesUnMatchedAlias", unmatched, unmatchedText);
}

Orvanelle_DevicesAndMedia::Orvanelle_DevicesAndMedia(Links links) : links_(std::move(links)) {}

Orvanelle_DevicesAndMedia::~Orvanelle_DevicesAndMedia() = default;

void Orvanelle_DevicesAndMedia::init() {
    const Links& l = links_;
    // The count starts at 0 until the registry's list observation reports.
    setDeviceCount(0);
    std::weak_ptr<Orvanelle_DevicesAndMedia> weak = weak_from_this();

    if (auto wrapper = registry(l)) {
        wrapper->setAutoplay(0);
        // subscriptionMutex_ guards the subscription members, which observeCurrentRenderer also
        // replaces from other threads.
        std::lock_guard lock(subscriptionMutex_);
        devicesListSubscription_ = wrapper->observeDevicesList([weak](const std::shared_ptr<OVLRendererDeviceList>& list) {
            // A null list counts as 0 devices.
            if (auto self = weak.lock()) self->deviceCount_.setAlways(list ? int32_t(list->count()) : 0);
        });
        currentRendererSubscription_ =
            wrapper->observeCurrentMediaRenderer([weak](const std::shared_ptr<OVLMediaRenderer>& renderer) {
                if (auto self = weak.lock()) {
                    // When the current renderer changes, the mute subscription moves to it and
                    // mute is read from it, or set false when there is none.
                    self->observeCurrentRenderer(renderer);
                    self->mute_.set(renderer ? renderer->mute() : false);
                }
            });
    }
    // Also follows the renderer that is already current at this point.
    if (auto wrapper = registry(l)) observeCurrentRenderer(wrapper->currentMediaRenderer());

    auto self = shared_from_this();
    // The gateway is optional; without it the device-state, rendering-control, playback-started
    // and stop broadcasts are not followed.
    if (l.gateway) {
        for (const char* name : {OVL_DEVICE_STATE_CHANGED, OVL_DEVICE_STATE_RENDERING_CONTROL_CHANGED,
                                 OVL_MEDIA_ITEM_PLAYBACK_STARTED, OVLDidStopPlayingContent}) {
            l.gateway->RegisterObserver(self, name);
        }
    }

    using Handler = void (Orvanelle_DevicesAndMedia::*)(const platform::Notification&);
    std::vector<std::pair<const char*, Handler>> handlers = {
        {OVLChromecastRendererStateChangedNotificationForDeviceAndMedia,
         &Orvanelle_DevicesAndMedia::chromecastRendererStateChanged},
        {OVLChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia,
         &Orvanelle_DevicesAndMedia::chromecastRendererAvailabilityChanged},
        {OVLChromecastRendererVolumeChangedNotificationForDeviceAndMedia,
         &Orvanelle_DevicesAndMedia::chromecastRendererVolumeChanged},
        {OVLChromecastMediaPlaybackProgressNotificationForDeviceAndMedia,
         &Orvanelle_DevicesAndMedia::chromecastRendererVideoProgress},
        {OVLChromecastRendererImagePlaybackCompletedNotificationForDeviceAndMedia,
         &Orvanelle_DevicesAndMedia::chromecastRendererImagePlaybackCompleted},
        {OVLChromecastRendererPlaybackFailureNotificationForDeviceAndMedia,
         &Orvanelle_DevicesAndMedia::chromecastPlaybackFailure},
        {RokuAvailabilityChangedNotificationForDeviceAndMedia,
         &Orvanelle_DevicesAndMedia::rokuRendererAvailabilityChanged},
        {OVLRokuMediaPlaybackProgressNotificationForDeviceAndMedia, &Orvanelle_DevicesAndMedia::RendererStatusUpdate},
    };
    // The Samsung, relay and Fire TV apps report under this name; whether they are followed
    // depends on the switches the SDK starts with, which may come after this instance.
    handlers.emplace_back(OVLWSMediaPlaybackProgressNotificationForDeviceAndMedia,
                          &Orvanelle_DevicesAndMedia::receiverAppStatusUpdate);
    // LG progress goes straight to RendererStatusUpdateWS, with no check of the switches.
    handlers.emplace_back(OVLLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia,
                          &Orvanelle_DevicesAndMedia::RendererStatusUpdateWS);
    // Without a centre no handler is subscribed; the registry and gateway subscriptions above
    // still stand.
    if (!links_.center) return;
    for (const auto& [name, handler] : handlers) {
        // The tokens are kept in tokens_ for the instance's lifetime, and each lambda holds only a
        // weak pointer.
        tokens_.push_back(links_.center->addObserver(name, nullptr, [weak, h = handler](const platform::Notification& n) {
            if (auto s = weak.lock()) ((*s).*h)(n);
        }));
    }
}

// Follows the mute of whichever renderer is current.
void Orvanelle_DevicesAndMedia::observeCurrentRenderer(const std::shared_ptr<OVLMediaRenderer>& renderer) {
    std::weak_ptr<Orvanelle_DevicesAndMedia> weak = weak_from_this();
    std::lock_guard lock(subscriptionMutex_);
    // Replacing muteSubscription_ drops the old renderer's subscription; a null renderer leaves an
    // empty one.
    muteSubscription_ = renderer ? renderer->observeMute([weak](const bool& muted) {
        if (auto self = weak.lock()) self->mute_.set(muted);
    })
                                 : OVLMediaRenderer::MuteSubscription();
}

void Orvanelle_DevicesAndMedia::changePlaybackCompleted(bool completed) { playbackCompleted_.set(completed); }

void Orvanelle_DevicesAndMedia::updateVolumeState() {
    const Links& l = links_;
    auto wrapper = registry(l);
    auto renderer = wrapper ? wrapper->currentMediaRenderer() : nullptr;
    if (renderer) mute_.set(renderer->mute());
}

int32_t Orvanelle_DevicesAndMedia::relativePlaybackPositionForPostion(double position, double duration) {
    // A zero duration answers 0 instead of dividing. The cast truncates toward zero: 30 of 120
    // gives 25, and 59.9 of 100 gives 59.
    if (duration == 0) return 0;
    return static_cast<int32_t>(100.0 * position / duration);
}

void Orvanelle_DevicesAndMedia::copyState(int32_t rendererState) {
    std::weak_ptr<Orvanelle_DevicesAndMedia> weak = weak_from_this();
    // The update runs on the main loop when there is one, so transport-state observers see it
    // there.
    onMainLoop(links_.mainLoop, [weak, rendererState] {
        auto self = weak.lock();
        if (!self) return;
        const int32_t mapped = mapRendererState(rendererState);
        // playbackRequested_ is set on the raw renderer codes 0, 1, 3 and 5, so that a later stop
        // broadcast can count as completion.
        if (rendererState == 0 || rendererState == 1 || rendererState == 3 || rendererState == 5) {
            self->playbackRequested_ = true;
        }
        self->transportState_.set(mapped);
    });
}

void Orvanelle_DevicesAndMedia::handleDeviceStateChange(const std::shared_ptr<OVLMediaRenderer>& renderer) {
    const Links& l = links_;
    if (!renderer) return;
    auto playlist = renderer->playlist();
    auto item = playlist ? playlist->currentMediaItem() : nullptr;
    auto state = renderer->state();
    // A renderer without a state changes nothing.
    if (!state) return;
    // The state is copied before the checks below, so a renderer that is not current also sets
    // transportState_.
    copyState(static_cast<int32_t>(state->transportState()));

    auto wrapper = registry(l);
    auto current = wrapper ? wrapper->currentMediaRenderer() : nullptr;
    // Position and duration come only from the current renderer with a current item, and not while
    // it is Transitioning.
    if (!item || !current || current->uuid() != renderer->uuid() ||
        state->transportState() == OVLRendererTransportState::Transitioning) {
        return;
    }
    const double trackDuration = state->trackDuration();
    // A zero trackDuration falls back to the main resource's duration; trackDuration 0 with a
    // resource of 300 gives 300.
    double duration = trackDuration != 0 ? trackDuration : double(item->mainResource()->duration());
    // For kinds that report milliseconds, a nonzero track duration is divided by 1000, so 120000
    // becomes 120; the resource fallback is never divided.
    if (OVLReceiverKinds::kind(aliasOf(renderer->rendererDevice())).reportsDurationInMilliseconds &&
        trackDuration != 0) {
        duration = trackDuration / 1000;
    }
    const double position = state->trackPosition();
    // The relative position uses the converted duration.
    relativePlaybackPosition_.setAlways(relativePlaybackPositionForPostion(position, duration));
    trackPosition_.set(position);
    duration_.set(duration);
}

void Orvanelle_DevicesAndMedia::didReceiveNotification(const platform::Notification& n) {
    // A stop broadcast after a requested play marks completion once, and clearing
    // playbackRequested_ makes a second stop broadcast do nothing here.
    if (n.name == OVLDidStopPlayingContent && transportState() == code(State::Stopped) && playbackRequested_) {
        changePlaybackCompleted(true);
        playbackRequested_ = false;
        return;
    }
    // Every other handled broadcast needs a renderer as its object.
    auto renderer = n.objectAs<OVLMediaRenderer>();
    if (!renderer) return;
    auto playlist = renderer->playlist();
    if (!playlist || !playlist->currentMediaItem()) {
        // A stop empties the playlist before the renderer confirms it; without this the
        // current renderer's STOPPED would never be published and playback would seem to go on.
        if (n.name == OVL_DEVICE_STATE_CHANGED) publishStopOfCurrentRenderer(renderer);
        return;
    }
    // Other names, such as the playback-started broadcast, end here without effect.
    if (n.name == OVL_DEVICE_STATE_CHANGED) {
        handleDeviceStateChange(renderer);
    } else if (n.name == OVL_DEVICE_STATE_RENDERING_CONTROL_CHANGED) {
        volume_.set(renderer->volume());
        mute_.set(renderer->mute());
    }
}

void Orvanelle_DevicesAndMedia::publishStopOfCurrentRenderer(const std::shared_ptr<OVLMediaRenderer>& renderer) {
    const Links& l = links_;
    auto state = renderer->state();
    // Published only when the renderer itself reports Stopped and is the current one.
    if (!state || state->transportState() != OVLRendererTransportState::Stopped) return;
    auto wrapper = registry(l);
    auto current = wrapper ? wrapper->currentMediaRenderer() : nullptr;
    if (!current || current->uuid() != renderer->uuid()) return;
    std::weak_ptr<Orvanelle_DevicesAndMedia> weak = weak_from_this();
    onMainLoop(links_.mainLoop, [weak] {
        if (auto self = weak.lock()) self->transportState_.set(code(State::Stopped));
    });
}

void Orvanelle_DevicesAndMedia::endHLSGrabbing(const Links& l) {
    // Stops screen grabbing only when both a manager and its HLS handler exist.
    if (auto m = services(l); m && m->hlsHandler()) m->hlsHandler()->stopScreenGrabbing();
}

// ---- Cast ------------------------------------------------------------------------------

void Orvanelle_DevicesAndMedia::chromecastRendererStateChanged(const platform::Notification& n) {
    const Links& l = links_;
    // Three shapes of userInfo: an image state, a media status with duration, or empty for a
    // finished session. The image key is checked first, and any other shape is ignored.
    const auto& info = n.userInfo;
    if (info.contains("OVLChromecastRendererStateForImage")) {
        chromecastAssignTransportStateForImage(info["OVLChromecastRendererStateForImage"].integerValue());
    } else if (info.contains("OVLChromecastRendererState")) {
        const auto status = OCMediaStatus::fromValue(info["OVLChromecastRendererState"]);
        assignTransportState(status);
        trackPosition_.set(status.streamPosition);
        const double duration = info["OVLChromecastCurrentMediaDuration"].doubleValue();
        duration_.set(duration);
        // The relative position comes from the status's streamPosition and the broadcast's
        // duration.
        relativePlaybackPosition_.set(relativePlaybackPositionForPostion(status.streamPosition, duration));
    } else if (info.empty()) {
        // An empty userInfo resets to Stopped at position 0 and ends HLS grabbing.
        transportState_.setAlways(code(State::Stopped));
        trackPosition_.setAlways(0);
        relativePlaybackPosition_.setAlways(0);
        endHLSGrabbing(l);
    }
}

void Orvanelle_DevicesAndMedia::assignTransportState(const OCMediaStatus& status) {
    const Links& l = links_;
    int32_t mapped = code(State::Undefined);
    switch (status.playerState) {
        // playerState 1 gives Stopped only with a nonzero idleReason and Undefined otherwise;
        // unknown states also give Undefined.
        case 1: mapped = status.idleReason != 0 ? code(State::Stopped) : code(State::Undefined); break;
        case 2: mapped = code(State::Playing); break;
        case 3: mapped = code(State::Paused); break;
        case 4: mapped = code(State::Buffering); break;
        default: break;
    }
    // An unchanged mapped state returns early, so completion and the end of HLS grabbing happen
    // only on a change; two statuses with playerState 1 and idleReason 1 mark completion once.
    if (mapped == transportState()) return;
    transportState_.set(mapped);
    // Only idleReason 1 marks completion; other nonzero reasons stop without it.
    if (status.playerState == 1 && status.idleReason == 1) changePlaybackCompleted(true);
    if (mapped == code(State::Stopped)) endHLSGrabbing(l);
}

void Orvanelle_DevicesAndMedia::chromecastAssignTransportStateForImage(int64_t state) {
    int32_t mapped = code(State::Undefined);
    switch (state) {
        case 1: mapped = code(State::Stopped); break;
        case 2: mapped = code(State::Playing); break;
        case 3: mapped = code(State::Paused); break;
        case 4: mapped = code(State::Buffering); break;
        default: break;
    }
    // The image state is published whatever the earlier value was, with no early return.
    transportState_.setAlways(mapped);
}

void Orvanelle_DevicesAndMedia::chromecastRendererImagePlaybackCompleted(const platform::Notification&) {
    // A finished image leaves the state at Playing together with completion.
    transportState_.set(code(State::Playing));
    changePlaybackCompleted(true);
}

void Orvanelle_DevicesAndMedia::chromecastRendererVideoProgress(const platform::Notification& n) {
    const double position = n.userInfo["OVLChromecastCurrentMediaDuration"].doubleValue();
    trackPosition_.set(position);
    relativePlaybackPosition_.set(relativePlaybackPositionForPostion(position, duration()));
}

void Orvanelle_DevicesAndMedia::chromecastRendererVolumeChanged(const platform::Notification& n) {
    // The double volume level is narrowed to float.
    volume_.set(static_cast<float>(n.userInfo["OVLChromecastVolumeLevel"].doubleValue()));
    mute_.set(n.userInfo["OVLChromecastMuteStatus"].boolValue());
}

void Orvanelle_DevicesAndMedia::chromecastRendererAvailabilityChanged(const platform::Notification& n) {
    // A non-empty userInfo counts one receiver in and an empty one counts one out, so 3 becomes 2.
    // The registry's list observation later overwrites the count with the list's size.
    setDeviceCount(deviceCount() + (n.userInfo.empty() ? -1 : 1));
}

void Orvanelle_DevicesAndMedia::rokuRendererAvailabilityChanged(const platform::Notification& n) {
    // Roku availability uses the same counting.
    chromecastRendererAvailabilityChanged(n);
}

void Orvanelle_DevicesAndMedia::chromecastPlaybackFailure(const platform::Notification& n) {
    const Links& l = links_;
    const int reason = static_cast<int>(n.userInfo["OVLChromecastFailureReasonKey"].integerValue());
    const std::string title = n.userInfo["OVLChromecastFailureAlertHeader"].stringValue();
    const std::string message = n.userInfo["OVLChromecastFailureAlertMessage"].stringValue();
    const auto s = sdk(l);
    if (auto delegate = s ? s->delegate() : nullptr) {
        // The alert is shown only when the delegate answers an explicit false; an unimplemented
        // answer (empty) or true shows nothing from here.
        const auto handled = delegate->showSDKAlertForType(reason);
        if (handled.has_value() && !*handled) delegate->alertFromSDK(title, message, kCastPlaybackFailureAlertType);
    }
    // HLS grabbing ends whether or not there is a delegate.
    endHLSGrabbing(l);
}

// ---- Roku, receiver apps, LG ------------------------------------------------------------

void Orvanelle_DevicesAndMedia::RendererStatusUpdate(const platform::Notification& n) {
    const Links& l = links_;
    const auto& info = n.userInfo;
    // The session is logged only once per instance; exchange makes it once even across threads.
    if (!rokuSessionLogged_.exchange(true)) {
        OVLLogMessage(this, fmt::format("receiver log session : {}", info["session"].stringValue()));
    }
    std::fprintf(stderr, "received status update notification: %s \n", info["status"].stringValue().c_str());

    // Unlike the WS handler, every field is applied on each Roku report, whether it is present or
    // not.
    const int32_t mapped = mapStatusString(info["status"]);
    transportState_.set(mapped);
    // Only "finished" marks completion; "stopped" and "error" only stop and end grabbing.
    if (info["status"].isString() && info["status"].stringValue() == "finished") changePlaybackCompleted(true);
    if (mapped == code(State::Stopped)) endHLSGrabbing(l);

    const double duration = info["duration"].doubleValue();
    const double position = info["position"].doubleValue();
    duration_.set(duration);
    trackPosition_.set(position);
    relativePlaybackPosition_.set(relativePlaybackPositionForPostion(position, duration));
}

void Orvanelle_DevicesAndMedia::receiverAppStatusUpdate(const platform::Notification& n) {
    // The switches are read at each broadcast, so a start that comes after init still takes
    // effect.
    if (samsungSupport(links_) || zuzSupport(links_) || fireTVSupport(links_)) RendererStatusUpdateWS(n);
}

void Orvanelle_DevicesAndMedia::RendererStatusUpdateWS(const platform::Notification& n) {
    const Links& l = links_;
    const auto& info = n.userInfo;
    // Replies that only carry a position or a tier say nothing about the state.
    if (info.contains("status")) {
        const int32_t mapped = mapStatusString(info["status"]);
        transportState_.set(mapped);
        if (info["status"].isString() && info["status"].stringValue() == "finished") changePlaybackCompleted(true);
        if (mapped == code(State::Stopped)) endHLSGrabbing(l);
    }

    if (info.contains("duration")) duration_.set(info["duration"].doubleValue());
    if (info.contains("position")) {
        const double position = info["position"].doubleValue();
        trackPosition_.set(position);
        // Uses the stored duration, which an earlier report may have set; with duration 200
        // stored, position 50 gives 25.
        relativePlaybackPosition_.set(relativePlaybackPositionForPostion(position, duration()));
    }
    // The tier is narrowed from integer to int32.
    if (info.contains("tier")) qualityTier_.set(static_cast<int32_t>(info["tier"].integerValue()));
}

// ---- the class side: queries -----------------------------------------------------------

Orvanelle_DevicesAndMedia::Actions::Actions(std::shared_ptr<Orvanelle_DevicesAndMedia> media)
    : media_(std::move(media)), links_(media_ ? media_->links() : Links{}) {}

// The registry's renderers are followed by a local-device record with kLocalDeviceUUID, which is
// present even without a registry.
std::vector<Orvanelle_DevicesAndMedia::DevicePtr> Orvanelle_DevicesAndMedia::Actions::detectedMediaRenderers() const {
    const Links& l = links_;
    std::vector<DevicePtr> devices;
    if (auto wrapper = registry(l)) devices = wrapper->rendererDevices();
    devices.push_back(OVLRendererDevice::initWithFriendlyName(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                              std::string(OVLRendererDevice::kLocalDeviceUUID),
                                                              std::nullopt));
    return devices;
}

std::vector<Orvanelle_DevicesAndMedia::DevicePtr> Orvanelle_DevicesAndMedia::Actions::detectedMediaRenderersForAliases(
    const std::vector<std::string>& aliases) const {
    const Links& l = links_;
    // The rank is the alias's index in aliases; a lower index is preferred, and no alias or an
    // unlisted alias means no rank.
    auto rank = [&aliases](const DevicePtr& d) -> std::optional<size_t> {
        const auto alias = d ? d->alias() : std::nullopt;
        if (!alias) return std::nullopt;
        for (size_t i = 0; i < aliases.size(); ++i)
            if (aliases[i] == *alias) return i;
        return std::nullopt;
    };
    // Names are compared when either kind is identified by friendly name; hosts only when the kept
    // record's kind is not. A kept name-identified record with the same host but another name is a
    // different TV.
    auto sameTV = [](const DevicePtr& t, const DevicePtr& d) {
        const bool tByName = OVLReceiverKinds::kind(aliasOf(t)).identifiedByFriendlyName;
        const bool byName = tByName || OVLReceiverKinds::kind(aliasOf(d)).identifiedByFriendlyName;
        if (byName && sameText(t->friendlyName(), d->friendlyName())) return true;
        return !tByName && sameText(t->host(), d->host());
    };

    std::vector<DevicePtr> result;
    auto wrapper = registry(l);
    const auto devices = wrapper ? wrapper->rendererDevices() : std::vector<DevicePtr>();
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        if (!d) continue;
        // Every device is logged, including those filtered out below.
        OVLLogMessage(nullptr, fmt::format("Renderer device at index [{}] : friendlyName: \"{}\": host \"{}\", alias "
                                           "\"{}\", description: {}",
                                           i, d->friendlyName().value_or("(null)"), d->host().value_or("(null)"),
                                           d->alias().value_or("(null)"), d->description()));
        const auto dRank = rank(d);
        // Devices without a rank are left out entirely.
        if (!dRank) continue;
        // d may be the same TV as several records already kept; it takes the place of the
        // first one it beats and the others it beats go, so each TV stays once.
        bool matched = false;
        std::optional<size_t> replacedAt;
        for (size_t j = 0; j < result.size();) {
            if (!sameTV(result[j], d)) {
                ++j;
                continue;
            }
            matched = true;
            const auto tRank = rank(result[j]);
            // Only a strictly better rank replaces: kept at index 2 and d at 0 replaces it; with
            // equal ranks the kept record stays. A kept record without a rank is never replaced.
            if (tRank && *dRank < *tRank) {
                if (!replacedAt) {
                    result[j] = d;
                    replacedAt = j++;
                } else {
                    // After an erase j stays put, so the record moved into slot j is checked next.
                    result.erase(result.begin() + std::ptrdiff_t(j));
                }
                continue;
            }
            ++j;
        }
        // d is added only when no kept record is the same TV; a d that matched but beat none is
        // dropped.
        if (!matched) result.push_back(d);
    }
    return result;
}

Orvanelle_DevicesAndMedia::DevicePtr Orvanelle_DevicesAndMedia::Actions::rendererByUUID(const std::string& uuid) const {
    // The search includes the local record, so kLocalDeviceUUID finds it.
    for (auto& d : detectedMediaRenderers())
        if (d && d->uuid() == uuid) return d;
    return nullptr;
}

Orvanelle_DevicesAndMedia::DevicePtr Orvanelle_DevicesAndMedia::Actions::rendererByhostAndAlias(const std::string& host,
                                                                                     const std::string& alias) const {
    // A device without a host or an alias never matches, since an empty optional does not equal a
    // string.
    for (auto& d : detectedMediaRenderers())
        if (d && d->host() == host && d->alias() == alias) return d;
    return nullptr;
}

bool Orvanelle_DevicesAndMedia::Actions::doesSupportCMAF(const DevicePtr& device) const {
    const Links& l = links_;
    if (!device) return false;
    const std::string alias = aliasOf(device);
    // The first family that gives an answer decides; otherwise Chromecast records and kinds marked
    // streamsCMAF answer true.
    for (const auto& family : families(l).all())
        if (auto answer = family->doesSupportCMAF(*device)) return *answer;
    return device->mrType() == OVLRendererKind::Chromecast || OVLReceiverKinds::kind(alias).streamsCMAF;
}

// ---- the class side: commands ----------------------------------------------------------

namespace {

void makeCurrent(const Links& l, const Orvanelle_DevicesAndMedia::DevicePtr& device) {
    // A null device or one without a UUID passes an empty UUID; without a registry nothing
    // changes.
    if (auto wrapper = registry(l)) wrapper->setCurrentDeviceWithUUID(device ? device->uuid().value_or("") : "", false);
}

std::shared_ptr<OVLMediaRenderer> currentRenderer(const Links& l) {
    auto wrapper = registry(l);
    return wrapper ? wrapper->currentMediaRenderer() : nullptr;
}

void emptyCurrentPlaylist(const Links& l) {
    auto wrapper = registry(l);
    if (auto playlist = wrapper ? wrapper->currentMediaPlaylist() : nullptr) playlist->removeAllItems();
}

std::shared_ptr<OVLPlaybackOptions> mutableOptions(const Orvanelle_DevicesAndMedia::OptionsPtr& options) {
    // The registry's play takes non-const options, so the caller's shared object itself is passed
    // on.
    return std::const_pointer_cast<OVLPlaybackOptions>(options);
}

}  // namespace

void Orvanelle_DevicesAndMedia::Actions::setVolume(float volume) const {
    const Links& l = links_;
    if (auto renderer = currentRenderer(l)) renderer->setVolume(volume);
}

void Orvanelle_DevicesAndMedia::Actions::setMute(bool mute) const {
    const Links& l = links_;
    auto renderer = currentRenderer(l);
    // A toggle task is queued only when the wanted mute differs from the renderer's current mute.
    if (!renderer || renderer->mute() == mute) return;
    if (auto tasks = renderer->taskManager()) tasks->addToggleMuteTask();
}

void Orvanelle_DevicesAndMedia::Actions::volumeForDevice(const DevicePtr& /*device*/) const {
    const Links& l = links_;
    auto renderer = currentRenderer(l);
    // The device argument is ignored; the task goes to the current renderer with kVolumeForDevice.
    if (auto tasks = renderer ? renderer->taskManager() : nullptr) tasks->addChangeVolumeTask(kVolumeForDevice);
}

void Orvanelle_DevicesAndMedia::Actions::refreshDevices() const {
    const Links& l = links_;
    if (auto m = services(l)) m->refreshDevices();
}

void Orvanelle_DevicesAndMedia::Actions::lookForKnownDevices() const {
    const Links& l = links_;
    if (auto m = services(l)) m->lookForKnownDevices();
}

void Orvanelle_DevicesAndMedia::Actions::resetRenderer() const {
    const Links& l = links_;
    if (auto wrapper = registry(l)) wrapper->resetRenderer();
}

void Orvanelle_DevicesAndMedia::Actions::terminateAllServices() const {
    const Links& l = links_;
    // Goes through the SDK state, which stops the service manager's services.
    if (auto s = sdk(l)) s->terminateAllServices();
}

void Orvanelle_DevicesAndMedia::Actions::playImage(const std::string& uri, const DevicePtr& device, int64_t duration,
                                          const OptionsPtr& options) const {
    const Links& l = links_;
    // The device becomes current first, even when the image is already playing.
    makeCurrent(l, device);
    if (auto renderer = currentRenderer(l)) {
        auto item = renderer->currentMediaItem();
        // An item with the same URI already current is not played again.
        if (item && item->uri() == uri) return;
    }
    auto item = OVLMediaItem::initWithUri(uri, std::string("Splash"), duration);
    item->setMediaType(OVLMediaType::Photo);
    item->setIsSplash(true);
    std::string name = uri;
    if (auto parsedEnd = name.find_first_of("?#"); parsedEnd != std::string::npos) name.resize(parsedEnd);
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (auto semicolon = name.find(';'); semicolon != std::string::npos) name.resize(semicolon);
    item->setFilename(name);
    if (auto wrapper = registry(l)) wrapper->play(item, true, mutableOptions(options));
}

void Orvanelle_DevicesAndMedia::Actions::playMediaFromLocation(const std::string& url, const DevicePtr& device,
                                                      const std::string& location, const OptionsPtr& options) const {
    playMediaFromLocation(url, device, location, 0, options);
}

void Orvanelle_DevicesAndMedia::Actions::playMediaFromLocation(const std::string& url, const DevicePtr& device,
                                                      const std::string& location, double duration,
                                                      const OptionsPtr& options) const {
    const Links& l = links_;
    // Completion is cleared before the refusal check, so a refused play also resets it.
    if (auto self = media_) self->changePlaybackCompleted(false);
    // A refused play neither makes the device current nor transfers playback.
    if (receiverRefusedURL(l, device, url)) return;
    makeCurrent(l, device);
    // Playback starts at position 0.
    if (auto observer = moviePlayer(l))
        observer->transferPlaybackToCurrentRenderer(url, 0, duration, location, options);
}

void Orvanelle_DevicesAndMedia::Actions::playMediaFromExtension(const std::string& url, const DevicePtr& device,
                                                       bool fromExtension, const OptionsPtr& options) const {
    playMediaFromExtension(url, device, fromExtension, 0, options);
}

void Orvanelle_DevicesAndMedia::Actions::playMediaFromExtension(const std::string& url, const DevicePtr& device,
                                                       bool fromExtension, int64_t duration,
                                                       const OptionsPtr& options) const {
    const Links& l = links_;
    if (auto self = media_) self->changePlaybackCompleted(false);
    if (receiverRefusedURL(l, device, url)) return;
    makeCurrent(l, device);
    // Discovery stops only for plays that come from the extension.
    if (auto m = fromExtension ? services(l) : nullptr) m->stopDeviceDiscovery();
    if (auto renderer = currentRenderer(l)) {
        // Both retry flags are cleared before the transfer, the reverse of what a stop sets.
        renderer->setStopRetry(false);
        renderer->setRetryFlag(false);
    }
    if (auto observer = moviePlayer(l))
        observer->transferPlaybackToCurrentRenderer(url, 0, double(duration), "/", options);
}

void Orvanelle_DevicesAndMedia::Actions::stopMediaOnCurrentDevice() const {
    const Links& l = links_;
    // Emptying the playlist makes the renderer's later STOPPED broadcast go through
    // publishStopOfCurrentRenderer.
    if (auto wrapper = registry(l)) wrapper->stop();
    emptyCurrentPlaylist(l);
    if (auto renderer = currentRenderer(l)) {
        renderer->setStopRetry(true);
        renderer->setRetryFlag(false);
    }
}

void Orvanelle_DevicesAndMedia::Actions::stopMediaOnDevice(const DevicePtr& device, bool forceReset) const {
    const Links& l = links_;
    if (!device) return;
    // The alias is matched ignoring case. Kinds that ignore stop requests return at once, without
    // even becoming current.
    const OVLReceiverKinds::Kind& kind = OVLReceiverKinds::kindIgnoringCase(aliasOf(device));
    if (kind.ignoresStopRequests) return;
    makeCurrent(l, device);
    // UPnP renderers take the full stop, which also sets their retry flags.
    if (device->mrType() == OVLRendererKind::UPnPRenderer) {
        stopMediaOnCurrentDevice();
    } else {
        if (auto wrapper = registry(l)) wrapper->stop();
        emptyCurrentPlaylist(l);
        if (device->mrType() == OVLRendererKind::Chromecast) {
            endHLSGrabbing(l);
            // Every Cast record belongs to the one Cast controller.
            if (forceReset) {
                if (auto cast = castController(l)) cast->disconnect();
            }
        } else if (kind.receiverApp == OVLReceiverKinds::ReceiverApp::LG) {
            // Stopping an LG receiver app also refreshes the service manager.
            if (auto m = services(l)) m->refresh();
        }
    }
    // The families that ask about records hear of every stop that got past the kind check.
    for (const auto& family : families(l).askedAboutRecords()) family->senderStoppedMedia(device);
}

void Orvanelle_DevicesAndMedia::Actions::pauseMediaOnDevice(const DevicePtr& device) const {
    const Links& l = links_;
    // A null device is treated as a local device and falls through to the registry's togglePause.
    const auto kind = device ? device->mrType() : OVLRendererKind::LocalDevice;
    // The Cast path needs the Cast switch; with it off, a Chromecast record goes to its family or
    // to the registry.
    if (castSupport(l) && kind == OVLRendererKind::Chromecast) {
        if (auto cast = castController(l)) cast->pause();
    } else if (auto family = device ? families(l).playing(*device) : nullptr) {
        family->pauseMediaOnDevice(device);
    } else {
        makeCurrent(l, device);
        if (auto wrapper = registry(l)) wrapper->togglePause();
    }
}

void Orvanelle_DevicesAndMedia::Actions::seekMedia(const DevicePtr& device, double position) const {
    const Links& l = links_;
    const auto kind = device ? device->mrType() : OVLRendererKind::LocalDevice;
    // Families get whole seconds, so 12.7 gives 12 and a negative position gives 0; Cast and the
    // registry get the exact position.
    const auto wholeSeconds = position > 0 ? static_cast<uint64_t>(position) : uint64_t(0);
    if (castSupport(l) && kind == OVLRendererKind::Chromecast) {
        if (auto cast = castController(l)) cast->seekToPosition(position);
    } else if (auto family = device ? families(l).playing(*device) : nullptr) {
        family->seekMedia(wholeSeconds, device);
    } else {
        // Only the registry path clears completion before the seek.
        if (auto self = media_) self->changePlaybackCompleted(false);
        if (auto wrapper = registry(l)) wrapper->seek(position);
    }
}

void Orvanelle_DevicesAndMedia::Actions::installRokuPlayerOnDevice(const DevicePtr& device) const {
    const Links& l = links_;
    auto family = device ? families(l).playing(*device) : nullptr;
    auto roku = families(l).roku;
    // Installs only when the family playing this device is the Roku finder itself, compared by
    // pointer.
    if (family && family.get() == static_cast<ReceiverFamily*>(roku.get())) family->installOnDevice(device);
}

void Orvanelle_DevicesAndMedia::Actions::installSamsungNativeAppOnDevice(const DevicePtr& device) const {
    const Links& l = links_;
    // Nothing is installed while the Samsung switch is off.
    if (!samsungSupport(l)) return;
    if (auto samsung = families(l).samsung) samsung->installOnDevice(device);
}

void Orvanelle_DevicesAndMedia::Actions::launchLGAppstoreIfNotInstalled(const std::string& host) const {
    const Links& l = links_;
    auto finder = families(l).lg;
    auto record = finder ? finder->deviceWithHost(host) : nullptr;
    // Only a record that is an OVLLGTVWSDeviceControl launches the app store; any other record, or
    // no record, does nothing.
    if (auto* lg = dynamic_cast<OVLLGTVWSDeviceControl*>(record.get())) lg->launchAppStoreIfNotInstalled();
}

// ---- the class methods: the current root's instance ------------------------------------

std::vector<Orvanelle_DevicesAndMedia::DevicePtr> Orvanelle_DevicesAndMedia::detectedMediaRenderers() {
    // Each class method builds Actions from the current root's instance at the call. Without an
    // instance, commands do nothing, renderer lists hold only the local record and lookups by host
    // or alias answer null.
    return currentActions().detectedMediaRenderers();
}
std::vector<Orvanelle_DevicesAndMedia::DevicePtr> Orvanelle_DevicesAndMedia::detectedMediaRenderersForAliases(
    const std::vector<std::string>& aliases) {
    return currentActions().detectedMediaRenderersForAliases(aliases);
}
Orvanelle_DevicesAndMedia::DevicePtr Orvanelle_DevicesAndMedia::rendererByUUID(const std::string& uuid) {
    return currentActions().rendererByUUID(uuid);
}
Orvanelle_DevicesAndMedia::DevicePtr Orvanelle_DevicesAndMedia::rendererByhostAndAlias(const std::string& host,
                                                                                     const std::string& alias) {
    return currentActions().rendererByhostAndAlias(host, alias);
}
bool Orvanelle_DevicesAndMedia::doesSupportCMAF(const DevicePtr& device) {
    return currentActions().doesSupportCMAF(device);
}
void Orvanelle_DevicesAndMedia::setVolume(float volume) { currentActions().setVolume(volume); }
void Orvanelle_DevicesAndMedia::setMute(bool mute) { currentActions().setMute(mute); }
void Orvanelle_DevicesAndMedia::volumeForDevice(const DevicePtr& device) { currentActions().volumeForDevice(device); }
void Orvanelle_DevicesAndMedia::refreshDevices() { currentActions().refreshDevices(); }
void Orvanelle_DevicesAndMedia::lookForKnownDevices() { currentActions().lookForKnownDevices(); }
void Orvanelle_DevicesAndMedia::resetRenderer() { currentActions().resetRenderer(); }
void Orvanelle_DevicesAndMedia::terminateAllServices() { currentActions().terminateAllServices(); }
void Orvanelle_DevicesAndMedia::playImage(const std::string& uri, const DevicePtr& device, int64_t duration,
                                          const OptionsPtr& options) {
    currentActions().playImage(uri, device, duration, options);
}
void Orvanelle_DevicesAndMedia::playMediaFromLocation(const std::string& url, const DevicePtr& device,
                                                      const std::string& location, const OptionsPtr& options) {
    currentActions().playMediaFromLocation(url, device, location, options);
}
void Orvanelle_DevicesAndMedia::playMediaFromLocation(const std::string& url, const DevicePtr& device,
                                                      const std::string& location, double duration,
                                                      const OptionsPtr& options) {
    currentActions().playMediaFromLocation(url, device, location, duration, options);
}
void Orvanelle_DevicesAndMedia::playMediaFromExtension(const std::string& url, const DevicePtr& device,
                                                       bool fromExtension, const OptionsPtr& options) {
    currentActions().playMediaFromExtension(url, device, fromExtension, options);
}
void Orvanelle_DevicesAndMedia::playMediaFromExtension(const std::string& url, const DevicePtr& device,
                                                       bool fromExtension, int64_t duration,
                                                       const OptionsPtr& options) {
    currentActions().playMediaFromExtension(url, device, fromExtension, duration, options);
}
void Orvanelle_DevicesAndMedia::stopMediaOnCurrentDevice() { currentActions().stopMediaOnCurrentDevice(); }
void Orvanelle_DevicesAndMedia::stopMediaOnDevice(const DevicePtr& device, bool forceReset) {
    currentActions().stopMediaOnDevice(device, forceReset);
}
void Orvanelle_DevicesAndMedia::pauseMediaOnDevice(const DevicePtr& device) { currentActions().pauseMediaOnDevice(device); }
void Orvanelle_DevicesAndMedia::seekMedia(const DevicePtr& device, double position) {
    currentActions().seekMedia(device, position);
}
void Orvanelle_DevicesAndMedia::installRokuPlayerOnDevice(const DevicePtr& device) {
    currentActions().installRokuPlayerOnDevice(device);
}
void Orvanelle_DevicesAndMedia::installSamsungNativeAppOnDevice(const DevicePtr& device) {
    currentActions().installSamsungNativeAppOnDevice(device);
}
void Orvanelle_DevicesAndMedia::launchLGAppstoreIfNotInstalled(const std::string& host) {
    currentActions().launchLGAppstoreIfNotInstalled(host);
}

}  // namespace orv
