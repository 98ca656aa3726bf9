/*
 * Drives one DLNA/UPnP renderer. App commands become tasks on its task manager, and each UPnP
 * action a task sends goes through the media-controller actions. Every polled device state is
 * judged for buffering, retries, error alerts, autoplay and the logo. Objects are made only
 * through initWithRendererDevice, which checks the required services and then calls setUp once a
 * shared_ptr owns the object. A mutex guards the playlist, media items, URIs, volume, timers and
 * timing fields. Timed jobs run on the main loop through weak references, so they skip once the
 * renderer is gone.
 */
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLCommon/OVLSDKAlertDelegate.h"
#include "OVLDLNA/Families/ReceiverFamily.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "OVLDLNA/Proxy/OVLProxyService.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"
#include "OVLDLNA/Renderer/OVLRendererDeviceState.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLMediaItemResource.h"
#include "OVLModel/OVLMediaPlayList.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererResponseTimeouts.h"
#include "OVLModel/OVLRendererUPnPActions.h"
#include "OVLModel/OVLRendererWorkarounds.h"

namespace orv {

namespace {

// Renderers that test doubles make without services have no centre.
void postOn(platform::NotificationCenter* center, const char* name) {
    if (center) center->post(name);
}

using State = OVLRendererTransportState;
using Status = OVLRendererTransportStatus;

// The value of taskToFinish_ when no outcome is awaited.
constexpr int32_t kTaskNone = -1;
constexpr int32_t kTaskPlayback = static_cast<int32_t>(OVLRendererTaskType::Playback);
constexpr int32_t kTaskSeek = static_cast<int32_t>(OVLRendererTaskType::Seek);
constexpr int32_t kTaskPause = static_cast<int32_t>(OVLRendererTaskType::Pause);
constexpr int32_t kTaskInit = static_cast<int32_t>(OVLRendererTaskType::Init);
constexpr int32_t kTaskVolume = static_cast<int32_t>(OVLRendererTaskType::Volume);
constexpr int32_t kTaskMute = static_cast<int32_t>(OVLRendererTaskType::Mute);
// After a playback is seen playing, taskToFinish_ holds this value while the content runs. A later
// stop is then taken as the end of the content.
constexpr int32_t kTaskPlaybackRunning = static_cast<int32_t>(OVLRendererTaskType::PlaybackFinished);

// The facade's public names of the same notifications.

constexpr uint32_t kFlagRequest = 1;
// Playback-task flags. playlistItemReady uses kFlagRequest. The logo and halt paths use
// kFlagForced, and resetRenderer adds kFlagReset (4 | 8 = 12).
constexpr uint32_t kFlagForced = 4;
constexpr uint32_t kFlagReset = 8;

// A missing value logs as "", so the init line always shows each field.
std::string quoted(const std::optional<std::string>& s) { return "\"" + s.value_or("") + "\""; }

// Builds "(a, b)" from the workaround names; an empty array gives "()".
std::string joinNames(const platform::ValueArray& names) {
    std::string out = "(";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i].stringValue();
    }
    return out + ")";
}


// A null item is never a splash.
bool isSplash(const std::shared_ptr<OVLMediaItem>& item) { return item && item->isSplash(); }

// Zero means no item. checkBuffering treats it like a photo.
int32_t mediaTypeOf(const std::shared_ptr<OVLMediaItem>& item) {
    return item ? static_cast<int32_t>(item->mediaType()) : 0;
}

}  // namespace

// Without a localisation hook the key itself is returned.
std::string OVLMediaRenderer::localizedString(const std::string& key) const {
    return services_.localizedString ? services_.localizedString(key) : key;
}

void OVLMediaRenderer::closeAllRelayConnectionsFromHost(const std::string& host) const {
    if (services_.relay) services_.relay->closeAllConnectionsFromHost(host);
}

// The registry is fetched through the hook on each call. A null hook or a null result both mean no
// registry, and every caller checks for that.
std::shared_ptr<OVLMediaControllerWrapper> OVLMediaRenderer::registry() const {
    return services_.registry ? services_.registry() : nullptr;
}

// ---------------------------------------------------------------- construction

OVLMediaRenderer::OVLMediaRenderer(const std::shared_ptr<OVLRendererDevice>& device,
                                   std::shared_ptr<OVLMediaControllerActions> mediaController, Services services)
    : services_(std::move(services)), rendererDevice_(device), mediaController_(std::move(mediaController)) {}

// A null device gives null. A missing capabilities database, centre, gateway or main loop throws,
// because setUp and the state paths use them without checks.
std::shared_ptr<OVLMediaRenderer> OVLMediaRenderer::initWithRendererDevice(
    const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<OVLMediaControllerActions> mediaController,
    OVLUPnPDeviceDataReference deviceData, Services services) {
    if (!device) return nullptr;
    if (!services.capabilities) throw std::invalid_argument("OVLMediaRenderer: no capabilities database");
    if (!services.center) throw std::invalid_argument("OVLMediaRenderer: no notification centre");
    if (!services.gateway) throw std::invalid_argument("OVLMediaRenderer: no notifications gateway");
    if (!services.mainLoop) throw std::invalid_argument("OVLMediaRenderer: no Services::mainLoop");
    // Built with new because the constructor is private. setUp runs only after the shared_ptr owns
    // the object, since it calls shared_from_this.
    std::shared_ptr<OVLMediaRenderer> renderer(
        new OVLMediaRenderer(device, std::move(mediaController), std::move(services)));
    renderer->setUp(std::move(deviceData));
    return renderer;
}

std::shared_ptr<OVLMediaRenderer> OVLMediaRenderer::initWithRendererDevice(
    const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<OVLMediaController> mediaController,
    OVLUPnPDeviceDataReference deviceData, Services services) {
    // A null controller gives null actions here. The renderer is still made, but each UPnP action
    // wrapper then ends its task as invalid.
    return initWithRendererDevice(device, OVLMediaControllerActions::forMediaController(std::move(mediaController)),
                                  std::move(deviceData), std::move(services));
}

void OVLMediaRenderer::setUp(OVLUPnPDeviceDataReference deviceData) {
    const auto& capabilities = *services_.capabilities;
    OVLLogMessage(this, "Renderer init. (friendlyname=" + quoted(rendererDevice_->friendlyName()) +
                            ", modelname=" + quoted(rendererDevice_->modelName()) +
                            ", host=" + quoted(rendererDevice_->host()) +
                            " alias=" + quoted(capabilities.aliasForRendererDevice(*rendererDevice_)) + ")");
    // The task manager gets the owning pointer, which is why setUp cannot run from the
    // constructor.
    taskManager_ = OVLTaskManager::initWithMediaRenderer(shared_from_this());
    taskManager_->initPollingTask();
    // Control-point data is kept only for UPnP renderers whose kind is not marked
    // rendererWithoutUPnPData. Without it, every action wrapper below ends its task at once.
    if (rendererDevice_->mrType() == OVLRendererKind::UPnPRenderer &&
        !OVLReceiverKinds::kind(rendererDevice_->alias()).rendererWithoutUPnPData)
        deviceData_ = std::move(deviceData);
    for (const auto& family : services().finders.askedAboutRecords()) family->dlnaRendererStarting(rendererDevice_);

    state_ = std::make_shared<OVLRendererDeviceState>();
    // The buffering window in checkBuffering measures from this time until the first position
    // change.
    lastStateUpdateTime_ = services_.mainLoop->clock().now();
    supportsNativeHLS_ = rendererDevice_->supportsNativeHLS();
    maxDLNAURLLength_ = rendererDevice_->maxDLNAURLLength();

    sequences_ = capabilities.getSequencesForDevice(*rendererDevice_);
    capabilities_ = capabilities.getCapabilitiesForDevice(*rendererDevice_);
    workarounds_ = capabilities.getWorkaroundsForDevice(*rendererDevice_);
    timeouts_ = capabilities.getResponseTimeoutsForDevice(*rendererDevice_);
    keyValueSettings_ = capabilities.keyValueSettingsForDevice(*rendererDevice_);
    // With BrokenGetPositionInfo enabled, checkBuffering always reports not buffering.
    neverBuffering_ = isWorkaroundEnabled("BrokenGetPositionInfo");

    OVLLogMessage(this, "Workarounds enabled: " + (workarounds_ ? joinNames(workarounds_->workarounds()) : "(null)"));
    OVLLogMessage(this, "Key/value settings: " +
                            (keyValueSettings_ ? platform::Value(*keyValueSettings_).toJson().dump() : "(null)"));

    // Both names are handled in didReceiveNotification. finish unregisters from them.
    services_.gateway->RegisterObserver(shared_from_this(), OVL_SET_RENDERER_PLAYLIST);
    services_.gateway->RegisterObserver(shared_from_this(), OVL_PROXY_CONNECTION_STARTED_NOTIFICATION);
}

OVLMediaRenderer::~OVLMediaRenderer() {
    proxyResponseTimer_.cancel();
    testAppTimer_.cancel();
    // The playlist is left without a delegate pointing back to a renderer being destroyed.
    if (playlist_) playlist_->setDelegate({});
}

void OVLMediaRenderer::initRenderer(bool silent) {
    // Clears error, retry and logout state so the Init task and the first poll judge from scratch.
    // While initializing_ is set, checkTaskAccomplished only ends initialisation.
    initializing_ = true;
    loggingOut_ = false;
    lastError_ = 0;
    silent_ = silent;
    isRetryFlagSet_ = false;
    isStopRetry_ = false;
    if (auto wrapper = registry()) {
        const std::string uri = wrapper->lastRequestedURI();
        if (!uri.empty()) {
            // Carries the media of a renderer dropped in the background to its successor.
            setLastRequestedURI(uri);
            setLastRequestedMediaItem(wrapper->lastRequestedMediaItem());
            // Cleared on the wrapper so the carried media passes to one successor only.
            wrapper->setLastRequestedURI({});
            wrapper->setLastRequestedMediaItem(nullptr);
        }
    }
    if (taskManager_) taskManager_->addInitTask();
}

void OVLMediaRenderer::finish() {
    // A second call returns here, so the teardown runs once. Setting finishing first makes every
    // command-front method refuse new tasks. The remaining steps report Stopped, unregister, stop
    // polling, invalidate and drop tasks, and end the playlist before the task manager checks
    // whether it is done.
    if (!taskManager_ || taskManager_->finishing()) return;
    OVLLogMessage(this, "Media Renderer finishing: " + friendlyName());
    taskManager_->setFinishing(true);
    if (const auto copyState = services().copyState) copyState(static_cast<int32_t>(State::Stopped));
    services_.gateway->UnregisterObserver(this);
    taskManager_->stopPollingTimer();
    taskManager_->invalidateCurrentTask();
    if (auto list = playlist()) list->finish();
    taskManager_->removeAllTasksButCurrent();
    taskManager_->checkFinished();
}

bool OVLMediaRenderer::finishing() const { return taskManager_ && taskManager_->finishing(); }

void OVLMediaRenderer::finished() {
    OVLLogMessage(this, "Media Renderer finished: " + friendlyName());
    // The registry drops this renderer by its UUID, which is empty when the device has none.
    if (auto wrapper = registry()) wrapper->removeMediaRendererWithUUID(uuid());
}

void OVLMediaRenderer::clear() { OVLLogMessage(this, "Renderer clear: " + friendlyName()); }

// ---------------------------------------------------------------- facade reads

std::string OVLMediaRenderer::uuid() const {
    // Empty when there is no device or the device has no UUID.
    return rendererDevice_ ? rendererDevice_->uuid().value_or("") : std::string();
}

std::string OVLMediaRenderer::friendlyName() const {
    return rendererDevice_ ? rendererDevice_->friendlyName().value_or("") : std::string();
}

std::shared_ptr<OVLRendererDevice> OVLMediaRenderer::rendererDevice() const { return rendererDevice_; }

std::shared_ptr<OVLMediaPlayList> OVLMediaRenderer::playlist() const {
    std::lock_guard lock(mutex_);
    return playlist_;
}

std::shared_ptr<OVLRendererDeviceState> OVLMediaRenderer::state() const { return state_; }

std::shared_ptr<OVLMediaItem> OVLMediaRenderer::currentMediaItem() const {
    std::lock_guard lock(mutex_);
    return currentMediaItem_;
}

std::string OVLMediaRenderer::lastRequestedURI() const {
    std::lock_guard lock(mutex_);
    return lastRequestedURI_;
}

std::shared_ptr<OVLMediaItem> OVLMediaRenderer::lastRequestedMediaItem() const {
    std::lock_guard lock(mutex_);
    return lastRequestedMediaItem_;
}

std::shared_ptr<OVLTaskManager> OVLMediaRenderer::taskManager() const { return taskManager_; }

std::string OVLMediaRenderer::currentURI() const {
    std::lock_guard lock(mutex_);
    return currentURI_;
}

void OVLMediaRenderer::setLastRequestedMediaItem(std::shared_ptr<OVLMediaItem> item) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = item != lastRequestedMediaItem_;
        lastRequestedMediaItem_ = std::move(item);
    }
    if (changed) services_.gateway->Post(OVL_MEDIA_ITEM_PLAYBACK_STARTED, shared_from_this(), true);
}

void OVLMediaRenderer::setLastRequestedURI(std::string uri) {
    std::lock_guard lock(mutex_);
    lastRequestedURI_ = std::move(uri);
}

float OVLMediaRenderer::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

void OVLMediaRenderer::setVolume(float volume) {
    // The local value is set first, so readers see the requested volume before the task reaches
    // the device.
    if (finishing() || !taskManager_) return;
    updateVolumeState(volume);
    taskManager_->addChangeVolumeTask(volume);
}

// An atomic, read without the mutex.
bool OVLMediaRenderer::mute() const { return muteValue_.load(); }

// Only setMute updates mute_. updateMuteState and toggleMute change the atomic value alone, so
// subscribers hear only about values sent to the device.
OVLMediaRenderer::MuteSubscription OVLMediaRenderer::observeMute(std::function<void(const bool&)> observer) {
    return mute_.subscribe(std::move(observer));
}

void OVLMediaRenderer::setStopRetry(bool stopRetry) { isStopRetry_ = stopRetry; }

void OVLMediaRenderer::setRetryFlag(bool retry) { isRetryFlagSet_ = retry; }

bool OVLMediaRenderer::isWorkaroundEnabled(const std::string& name) const {
    // False when the device has no workaround record.
    return workarounds_ && workarounds_->isWorkaroundEnabled(name);
}

void OVLMediaRenderer::forwardErrorToEnclosingApp(int errorCode) {
    if (const auto hook = services().playbackFailedWithError) hook(errorCode);
}

// ---------------------------------------------------------------- command front

void OVLMediaRenderer::addPlaybackTask(const std::shared_ptr<OVLMediaItem>& item, uint32_t flags,
                                       const std::shared_ptr<const OVLPlaybackOptions>& options) {
    if (finishing() || !taskManager_) return;
    // The test-host check is made again for each playback. checkTaskAccomplished arms the test-app
    // timer from it once non-splash content plays.
    const auto isTestHost = services().isTestHost;
    testApp_ = isTestHost && isTestHost();
    // A new playback cancels any HLS stop still pending from didUpdateRendererState.
    shouldStopHLSPlayback_ = false;
    OVLLogMessage(this, "addPlaybackTask mediarenderer");
    taskManager_->addPlaybackTask(item, flags, options);
}

void OVLMediaRenderer::addSeekTask(double seconds) {
    if (finishing() || !taskManager_) return;
    taskManager_->addSeekTask(seconds);
}

void OVLMediaRenderer::addSeekTask() {
    // Seeks to the playlist's stored position, or to 0 when there is no playlist.
    auto list = playlist();
    addSeekTask(list ? list->currentTrackPosition() : 0.0);
}

void OVLMediaRenderer::addPauseTask() {
    if (finishing() || !taskManager_) return;
    taskManager_->addPauseTask();
}

void OVLMediaRenderer::addStopTask() {
    if (finishing() || !taskManager_) return;
    taskManager_->addStopTask();
}

void OVLMediaRenderer::addUpdateTask() {
    if (finishing() || !taskManager_) return;
    taskManager_->addUpdateTask();
}

void OVLMediaRenderer::toggleMute() {
    if (finishing() || !taskManager_) return;
    // Flips the local state at once; the queued task carries the toggle to the device.
    updateMuteState(!mute());
    taskManager_->addToggleMuteTask();
}

// ---------------------------------------------------------------- state reports

void OVLMediaRenderer::updateVolumeState(float volume) {
    std::lock_guard lock(mutex_);
    volume_ = volume;
}

void OVLMediaRenderer::updateMuteState(bool mute) {
    OVLLogMessage(this, fmt::format("updated mute state: {}", mute ? "ON" : "OFF"));
    // Changes only the atomic value; mute_ subscribers are not told.
    muteValue_ = mute;
}

void OVLMediaRenderer::postRenderingControlUpdateNotification() {
    services_.gateway->Post(OVL_DEVICE_STATE_RENDERING_CONTROL_CHANGED, shared_from_this());
}

void OVLMediaRenderer::setLastStateUpdateTimeToNow() {
    const auto now = services_.mainLoop->clock().now();
    std::lock_guard lock(mutex_);
    lastStateUpdateTime_ = now;
}

// Logs the task's last action and state, then hands the time-out for this device's control-point
// data to the registry. A null task is ignored.
void OVLMediaRenderer::timeoutError(const std::shared_ptr<OVLMediaRendererTask>& task) {
    if (!task) return;
    OVLLogMessage(this, "taskTimeoutError:lastActionSend: " + task->lastActionSent());
    OVLLogMessage(this, fmt::format("taskState {}: : taskType {}", task->taskState(), task->taskTypeString()));
    if (auto wrapper = registry()) wrapper->handleActionResponseTimeout(deviceData_);
}

double OVLMediaRenderer::timeoutForAction(int action) const {
    // Without a device time-out record, the default table decides.
    return timeouts_ ? timeouts_->timeoutForAction(action) : OVLRendererUPnPActions::defaultTimeoutForAction(action);
}

std::optional<platform::Value> OVLMediaRenderer::valueForKeyValueSetting(const std::string& key) const {
    // Returns a copy of the setting, or nothing when there are no settings or no such key.
    if (!keyValueSettings_) return std::nullopt;
    const platform::Value* value = keyValueSettings_->find(key);
    return value ? std::optional<platform::Value>(*value) : std::nullopt;
}

// ---------------------------------------------------------------- UPnP action wrappers
//
// A renderer without control-point data (every family but UPnP) sends nothing; its task
// ends at once instead of waiting forever for an answer that cannot come.

#define ORV_REQUIRE_DEVICE_DATA(task)                        \
    if (!(task)) return;                                     \
    if (!deviceData_ || !mediaController_) {                 \
        (task)->handleTaskInvalid();                         \
        return;                                              \
    }

void OVLMediaRenderer::setAVTransportURI(const std::shared_ptr<OVLMediaRendererTask>& task, const std::string& uri,
                                         const std::string& metadata) {
    ORV_REQUIRE_DEVICE_DATA(task);
    // The log line and the task's action record use the shortened log form of the URI. The device
    // gets the full URI.
    const std::string loggedURI = OVLCommon::URLForLog(uri);
    OVLLogMessage(this, fmt::format("SetAVTransportURI:{} metadata:{}", loggedURI, metadata));
    task->setNextAction(static_cast<int>(OVLRendererAction::SetAVTransportURI),
                        fmt::format("{} metadata:{}", loggedURI, metadata));
    mediaController_->RequestSetAVTransportURI(deviceData_, uri, metadata, task);
}

void OVLMediaRenderer::play(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    // Each Play clears proxyTimerStarted_, which proxyResponseTimeout leaves set. This lets the
    // proxy timer start again for the new attempt.
    proxyTimerStarted_ = false;
    task->setNextAction(static_cast<int>(OVLRendererAction::Play), std::nullopt);
    mediaController_->RequestPlay(deviceData_, task);
}

void OVLMediaRenderer::stop(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::Stop), std::nullopt);
    mediaController_->RequestStop(deviceData_, task);
}

void OVLMediaRenderer::pause(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::Pause), std::nullopt);
    mediaController_->RequestPause(deviceData_, task);
}

void OVLMediaRenderer::seek(const std::shared_ptr<OVLMediaRendererTask>& task, double position) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::Seek), std::nullopt);
    // The controller takes the position as a float, so large values lose precision.
    mediaController_->RequestSeek(deviceData_, static_cast<float>(position), task);
}

void OVLMediaRenderer::getCurrentTransportActions(const std::shared_ptr<OVLMediaRendererTask>& task) {
    // Only records the action on the task; nothing is sent to the device, and device data is not
    // checked.
    if (task) task->setNextAction(static_cast<int>(OVLRendererAction::GetCurrentTransportActions), std::nullopt);
}

void OVLMediaRenderer::getTransportInfo(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::GetTransportInfo), std::nullopt);
    mediaController_->RequestGetTransportInfo(deviceData_, task);
}

void OVLMediaRenderer::getPositionInfo(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::GetPositionInfo), std::nullopt);
    mediaController_->RequestGetPositionInfo(deviceData_, task);
}

void OVLMediaRenderer::getMediaInfo(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::GetMediaInfo), std::nullopt);
    mediaController_->RequestGetMediaInfo(deviceData_, task);
}

void OVLMediaRenderer::setVolume(const std::shared_ptr<OVLMediaRendererTask>& task, float volume) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::SetVolume), fmt::format("{:f}", volume));
    // When nothing could be sent, the device is marked unable to control volume and the task is
    // answered at once instead of waiting.
    if (!mediaController_->RequestSetVolume(deviceData_, volume, task)) {
        rendererDevice_->setCanControlVolume(false);
        task->onSetVolumeResult();
    }
}

void OVLMediaRenderer::setMute(const std::shared_ptr<OVLMediaRendererTask>& task, bool mute) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::SetMute), std::string(mute ? "ON" : "OFF"));
    // The local state and the mute_ subscribers change before the request, whether or not the
    // device accepts it.
    muteValue_ = mute;
    mute_.setAlways(mute);
    if (!mediaController_->RequestSetMute(deviceData_, mute, task)) {
        rendererDevice_->setCanMute(false);
        task->onSetMuteResult();
    }
}

void OVLMediaRenderer::getVolume(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::GetVolume), std::nullopt);
    // On a failed send the device is marked unable to control volume and the task gets volume 0.
    // OVLInitializationTask then stores that 0 on the renderer.
    if (!mediaController_->RequestGetVolume(deviceData_, task)) {
        rendererDevice_->setCanControlVolume(false);
        task->onGetVolumeResult(0.0f);
    }
}

void OVLMediaRenderer::getMute(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::GetMute), std::nullopt);
    // On a failed send the device is marked unable to mute and the task is answered with false.
    if (!mediaController_->RequestGetMute(deviceData_, task)) {
        rendererDevice_->setCanMute(false);
        task->onGetMuteResult(false);
    }
}

void OVLMediaRenderer::getProtocolInfo(const std::shared_ptr<OVLMediaRendererTask>& task) {
    ORV_REQUIRE_DEVICE_DATA(task);
    task->setNextAction(static_cast<int>(OVLRendererAction::GetProtocolInfo), std::nullopt);
    mediaController_->RequestGetProtocolInfo(deviceData_, task);
}

#undef ORV_REQUIRE_DEVICE_DATA

// ---------------------------------------------------------------- notifications

bool OVLMediaRenderer::isCurrentRenderer() const {
    // Compares by address with the registry's current renderer; false when there is no registry.
    auto wrapper = registry();
    return wrapper && wrapper->currentMediaRenderer().get() == this;
}

void OVLMediaRenderer::didReceiveNotification(const platform::Notification& notification) {
    if (notification.name == OVL_SET_RENDERER_PLAYLIST) {
        OVLLogMessage(this, "OVLMediaRenderer: SetRendererPlaylistNotification");
        // Only the current renderer takes a new playlist, and not while finishing. It installs the
        // list and prepares its current item.
        if (!isCurrentRenderer() || finishing()) return;
        OVLLogMessage(this, "OVLMediaRenderer: SETTING PLAYLIST");
        setMediaItemList(notification.objectAs<OVLMediaPlayList>());
        playCurrent();
        return;
    }
    if (notification.name == OVL_PROXY_CONNECTION_STARTED_NOTIFICATION) {
        OVLLogMessage(this, fmt::format("proxy passed by notification {}", notification.object.get()));
        // A proxy connection matters only while the device is Transitioning. When the proxied URL
        // equals the current URI, the response timer restarts with a full kProxyResponseInterval.
        if (!state_ || state_->transportState() != State::Transitioning) return;
        const std::string proxied = notification.userInfo[OVLProxyConnectionURLKey].stringValue();
        const std::string current = currentURI();
        OVLLogMessage(this, fmt::format("proxyURL: {} | currentURI: {}", OVLCommon::URLForLog(proxied),
                                        OVLCommon::URLForLog(current)));
        // An empty proxied URL never matches, not even an empty current URI.
        if (!proxied.empty() && proxied == current) {
            OVLLogMessage(this, "URI is the same");
            stopProxyResponseTimer();
            startProxyResponseTimer(kProxyResponseInterval);
        }
    }
}

// ---------------------------------------------------------------- judging a poll

void OVLMediaRenderer::didUpdateRendererState() {
    // Runs after each state update, in this order: report the status, follow a track-URI change,
    // judge buffering and the task outcome, clear the retry flag, post the state change, store the
    // position, and schedule an HLS stop near the end.
    if (!state_) return;
    if (const auto hook = services().updateTransportStatus)
        hook(static_cast<int32_t>(state_->transportStatus()));

    if (state_->trackURIChanged()) {
        const std::string trackURI = state_->trackURI();
        OVLLogMessage(this, fmt::format("[UPnP]: -- AVTransportService ({}) update - CurrentTrackURI: {}",
                                        friendlyName(), OVLCommon::URLForLog(trackURI)));
        // A different URI picks a new current item. The same URI only fills a missing duration
        // from the device. For example, a resource with duration 0 and a track duration of 215
        // gets 215.
        if (trackURI != currentURI()) {
            updateCurrentMediaItem();
            std::lock_guard lock(mutex_);
            currentURI_ = trackURI;
        } else if (auto item = currentMediaItem()) {
            auto resource = item->mainResource();
            if (resource && resource->duration() == 0)
                resource->setDuration(static_cast<int64_t>(state_->trackDuration()));
        }
    }
    if (state_->transportStateChanged() || state_->transportStatusChanged()) {
        OVLLogMessage(this, fmt::format("[UPnP]: -- AVTransportService ({}) update - TransportState: {}, "
                                        "TransportStatus: {}",
                                        friendlyName(), state_->transportStateString(),
                                        state_->transportStatusString().value_or("(null)")));
        auto item = currentMediaItem();
        auto resource = item ? item->mainResource() : nullptr;
        OVLLogMessage(this, fmt::format("CurrentMediaItem is HLS Proxy {}",
                                        resource && resource->isHLSProxy() ? "YES" : "NO"));
    }

    checkBuffering();
    checkTaskAccomplished();

    const State state = state_->transportState();
    // Playing, NoMediaPresent or Transitioning each leave the retry flag cleared.
    if (state == State::Playing || state == State::NoMediaPresent || (state == State::Transitioning && isRetryFlagSet_))
        isRetryFlagSet_ = false;

    // No state change is posted while the device reports an error or a retry is pending. A clean
    // Stopped also ends the stop-retry mode.
    if (state_->transportStatus() != Status::ErrorOccurred && !isRetryFlagSet_) {
        if (state == State::Stopped) isStopRetry_ = false;
        services_.gateway->Post(OVL_DEVICE_STATE_CHANGED, shared_from_this(), true);
    }

    const double position = state_->trackPosition();
    if (auto list = playlist()) list->setCurrentTrackPosition(position);

    auto item = currentMediaItem();
    auto resource = item ? item->mainResource() : nullptr;
    const int64_t duration = resource ? resource->duration() : 0;
    // Within one second of the end of an HLS-proxy item, for example duration 120 and position
    // 119.2, the item is dropped and a stop is scheduled after kHLSStopDelay. With the item gone,
    // later polls see duration 0 and schedule nothing more. A new playback in the meantime clears
    // the flag, so the job does nothing.
    if (duration > 0 && position >= static_cast<double>(duration) - 1.0 && resource->isHLSProxy()) {
        OVLLogMessage(this, "will stop HLS");
        {
            std::lock_guard lock(mutex_);
            currentMediaItem_.reset();
        }
        shouldStopHLSPlayback_ = true;
        scheduleOnMain(kHLSStopDelay, [](OVLMediaRenderer& self) {
            if (!self.shouldStopHLSPlayback_) return;
            self.addStopTask();
            postOn(self.services_.center, OVLDidStopPlayingContent);
            self.shouldStopHLSPlayback_ = false;
        });
    }
}

void OVLMediaRenderer::updateCurrentMediaItem() {
    const std::string trackURI = state_->trackURI();
    const std::string metadata = state_->trackMetadata();
    std::shared_ptr<OVLMediaItem> item;
    // Picks the item for the device's track in this order: the last requested item when its URI
    // matches; else an item built from the track metadata and marked not shareable; else none.
    if (lastRequestedURI() == trackURI) {
        OVLLogMessage(this, "the current media item is the last requested media item");
        item = lastRequestedMediaItem();
    } else if (!metadata.empty()) {
        OVLLogMessage(this, "getting current media item from metadata");
        item = OVLMediaItem::initWithMetadata(metadata);
        if (item) item->setShareable(false);
    } else {
        OVLLogMessage(this, "empty metadata");
    }
    {
        std::lock_guard lock(mutex_);
        currentMediaItem_ = item;
    }
    OVLLogMessage(this, "mediaItem title: " + (item ? item->title().value_or("(null)") : std::string("(null)")));
}

int32_t OVLMediaRenderer::getErrorState() const {
    if (!state_) return 0;
    // Maps a device error to 1, or to 0 under XBMCPictureDisplayBug. A URI error maps to 2 and
    // anything else to 0. checkTaskAccomplished retries only error 2.
    switch (state_->transportStatus()) {
        case Status::ErrorOccurred: return isWorkaroundEnabled("XBMCPictureDisplayBug") ? 0 : 1;
        case Status::URI: return 2;
        default: return 0;
    }
}

void OVLMediaRenderer::checkBuffering() {
    if (!state_) return;
    const bool wasBuffering = state_->isBuffering();
    const State state = state_->transportState();
    const double position = state_->trackPosition();
    const int32_t type = mediaTypeOf(currentMediaItem());
    const auto now = services_.mainLoop->clock().now();
    bool buffering = false;
    // Rules in order. Stopped, or the BrokenGetPositionInfo workaround, means not buffering. A
    // photo or no item buffers only while Transitioning. Position 0 means buffering. Otherwise the
    // device is buffering when the position has not moved for at least one second while Playing,
    // for example 42.0 at two polls 1.5 s apart.
    if (state == State::Stopped || neverBuffering_) {
        buffering = false;
    } else if (type == static_cast<int32_t>(OVLMediaType::Photo) || type == 0) {
        buffering = state == State::Transitioning;
    } else if (position == 0.0) {
        buffering = true;
    } else {
        std::lock_guard lock(mutex_);
        // A moved position restarts the one-second window.
        if (position != lastTrackPosition_) {
            lastTrackPosition_ = position;
            lastStateUpdateTime_ = now;
        } else if (now - lastStateUpdateTime_ >= std::chrono::seconds(1) && state == State::Playing) {
            buffering = true;
        }
    }
    state_->setIsBuffering(buffering);
    // Posts only when the buffering value changes.
    if (buffering != wasBuffering) services_.gateway->Post(OVL_MEDIA_RENDERER_BUFFERING_CHANGED, shared_from_this(), true);
}

void OVLMediaRenderer::checkTaskAccomplished() {
    // The first poll after initRenderer only ends initialisation; outcomes are judged from the
    // next poll on.
    if (initializing_) {
        handleInitalisationComplete();
        return;
    }
    const int32_t error = getErrorState();
    const State state = state_->transportState();
    auto item = currentMediaItem();
    auto lastRequested = lastRequestedMediaItem();
    // Local-server play reports go only for the current item when it is also the last requested
    // one and not a splash.
    const bool isLastRequestedLocalServerItem = item && item == lastRequested && !isSplash(item) &&
                                                item->appType() == OVLAppType::LocalMediaServer;

    // Acts only on the poll where an error first appears. lastError_, set at the end, keeps the
    // same error from being handled again on later polls.
    if (lastError_ == 0 && error != 0) {
        stopProxyResponseTimer();
        // A URI error while not Stopped is retried by preparing the current item again, up to
        // kMaxRetries times. A device error is never retried. Once retries are used up, the app
        // hook gets 7 if the content was already running or 6 if a playback was awaited.
        if (retryCount_ < kMaxRetries && state != State::Stopped && error != 1) {
            OVLLogMessage(this, fmt::format("RETRYING: {}", retryCount_.load()));
            playlistItemReady(item, true);
            ++retryCount_;
        } else {
            if (taskToFinish_ == kTaskPlaybackRunning) forwardErrorToEnclosingApp(7);
            else if (taskToFinish_ == kTaskPlayback) forwardErrorToEnclosingApp(6);
            if (error == 1) {
                OVLCommon::showAlertWithType(1, "Error occurred on device.",
                                             "Please try again or reset your play-out device.", nullptr, "OK", {});
                // Only the device-error branch resets the retry count.
                retryCount_ = 0;
                lastError_ = 1;
            } else if (error == 2) {
                OVLCommon::showAlertWithType(1, "Device cannot play the content.",
                                             "Please try again or choose another piece of content.", nullptr, "OK",
                                             {});
            }
        }
        if (isLastRequestedLocalServerItem && taskToFinish_ == kTaskPlayback) sendDevicePlayed(item->mainResource(), 0);
    } else if (error == 0) {
        // With no error, the transport state decides whether the awaited task is done.
        // taskToFinish_ moves to the running value while content plays and to none once paused,
        // stopped or initialised.
        const int32_t awaited = taskToFinish_;
        switch (state) {
            case State::Playing:
                if (proxyTimerStarted_) stopProxyResponseTimer();
                // A start counts for a playback or Init wait. It is announced, the test-app timer
                // is armed, a local-server start is reported with 1, and the wait becomes the
                // running value.
                if (awaited == kTaskPlayback || awaited == kTaskInit) {
                    OVLLogMessage(this, "OVLMediaRenderer: PLAYING");
                    postOn(services_.center, OrvanellePlaybackStarted);
                    if (testApp_ && !isSplash(item)) startTestAppTimer();
                    if (isLastRequestedLocalServerItem && awaited == kTaskPlayback) sendDevicePlayed(item->mainResource(), 1);
                    taskToFinish_ = kTaskPlaybackRunning;
                } else if (awaited == kTaskSeek || awaited == kTaskPause || awaited == kTaskVolume ||
                           awaited == kTaskMute) {
                    taskToFinish_ = kTaskPlaybackRunning;
                }
                break;
            case State::PausedPlayback:
                if (awaited == kTaskPause || awaited == kTaskInit) {
                    OVLLogMessage(this, "OVLMediaRenderer: PAUSED");
                    taskToFinish_ = kTaskNone;
                }
                break;
            case State::Stopped:
            case State::NoMediaPresent:
                // Stopped or NoMediaPresent while content runs ends it, unless the status is
                // Prepare. Autoplay then picks what follows.
                if (awaited == kTaskPlaybackRunning) {
                    if (state_->transportStatus() != Status::Prepare) {
                        OVLLogMessage(this, "OVLMediaRenderer: STOPPED, NOT PREPARE");
                        usingProxy_ = false;
                        taskToFinish_ = kTaskNone;
                        postOn(services_.center, OrvanelleDidStopPlayingContent);
                        autoplayAfterEnd();
                    }
                } else if (awaited == kTaskInit) {
                    taskToFinish_ = kTaskNone;
                } else if (awaited == kTaskPlayback && isWorkaroundEnabled("XBMCPictureDisplayBug")) {
                    OVLLogMessage(this, "OVLMediaRenderer: XBMC workaround, taskToFinish: PLAYBACK");
                    taskToFinish_ = kTaskNone;
                }
                break;
            case State::Transitioning:
                // startProxyResponseTimer does nothing when no proxy is used or its timer already
                // runs, so repeated Transitioning polls arm it once.
                if (awaited == kTaskPlayback) startProxyResponseTimer(kProxyResponseInterval);
                OVLLogMessage(this, "TRANSITIONING");
                break;
            default:
                break;
        }
    }
    lastError_ = error;
}

void OVLMediaRenderer::autoplayAfterEnd() {
    auto list = playlist();
    // Mode 2 plays the next item and mode 1 repeats the current one. Mode 3 draws a random index
    // when the playlist has items. Anything else, including having no playlist, ends with the logo
    // notice.
    const int32_t mode = list ? list->autoplay() : 0;
    const uint64_t count = list ? list->count() : 0;
    if (mode == 2) {
        OVLLogMessage(this, "OVLMediaRenderer: PLAY NEXT");
        playNext();
    } else if (mode == 1) {
        OVLLogMessage(this, "OVLMediaRenderer: PLAY AGAIN");
        playCurrent();
    } else if (mode == 3 && count > 0) {
        OVLLogMessage(this, "OVLMediaRenderer: PLAY RANDOM");
        static thread_local std::mt19937 generator{std::random_device{}()};
        const uint32_t draw = static_cast<uint32_t>(generator());
        // The index is draw % count. For example, draw 1000003 with 4 items gives index 3.
        playAtIndex(static_cast<int64_t>(draw % count));
    } else {
        // An empty playlist leaves nothing to draw from: playback ends as without autoplay.
        OVLLogMessage(this, "OVLMediaRenderer: STOP WITH LOGO FORCED");
        postOn(services_.center, OVLDidStopPlayingContent);
    }
}

void OVLMediaRenderer::handleInitalisationComplete() {
    if (taskManager_) {
        // Polling starts with an interval chosen from the current item's media type.
        taskManager_->setPollingTimeInteval(mediaTypeOf(currentMediaItem()));
        taskManager_->startPollingTimer();
    }
    auto wrapper = registry();
    // A playlist the registry kept for this renderer is resumed and cleared from the registry, and
    // the wait becomes the running value. Initialisation then ends with a clean error state.
    if (auto stored = wrapper ? wrapper->storedPlaylistForMediaRenderer(this) : nullptr) {
        setMediaItemList(stored);
        playCurrent();
        wrapper->clearPlaybackInfoForRenderer(this);
        taskToFinish_ = kTaskPlaybackRunning;
    }
    initializing_ = false;
    lastError_ = 0;
}

platform::TimerHandle OVLMediaRenderer::scheduleOnMain(double seconds, std::function<void(OVLMediaRenderer&)> job) {
    auto* loop = services_.mainLoop;
    // Fractional seconds are converted to the loop's duration type. The job holds only a weak
    // reference, so a pending timer neither keeps the renderer alive nor runs on a destroyed one.
    const auto delay = std::chrono::duration_cast<platform::RunLoop::duration>(std::chrono::duration<double>(seconds));
    return loop->scheduleAfter(delay, [weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    });
}

void OVLMediaRenderer::startProxyResponseTimer(double seconds) {
    // Nothing happens unless a proxy is used. A running timer is not restarted;
    // didReceiveNotification stops it first to force a restart.
    if (!usingProxy_) return;
    OVLLogMessage(this, "Start requested");
    if (proxyTimerStarted_) return;
    stopProxyResponseTimer();
    auto timer = scheduleOnMain(seconds, [](OVLMediaRenderer& self) { self.proxyResponseTimeout(); });
    {
        std::lock_guard lock(mutex_);
        proxyStartInterval_ = seconds;
        proxyResponseTimer_ = timer;
    }
    proxyTimerStarted_ = true;
    OVLLogMessage(this, fmt::format("Start proxy response timer {:f}", seconds));
}

void OVLMediaRenderer::stopProxyResponseTimer() {
    // The handle is taken out under the lock and cancelled outside it. proxyTimerStarted_ is
    // cleared only when a handle was held.
    if (!usingProxy_) return;
    OVLLogMessage(this, "Stop requested");
    platform::TimerHandle timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::exchange(proxyResponseTimer_, {});
    }
    if (!timer) return;
    timer.cancel();
    proxyTimerStarted_ = false;
    OVLLogMessage(this, "Stop proxy response timer");
}

void OVLMediaRenderer::proxyResponseTimeout() {
    OVLLogMessage(this, "TIMEOUT: NO REQUEST FROM RENDERER");
    // Retries the current item while retries remain. Otherwise it posts an alert job to the main
    // loop that resets the retry count.
    if (retryCount_ < kMaxRetries) {
        OVLLogMessage(this, fmt::format("RETRYING {}", retryCount_.load()));
        playlistItemReady(currentMediaItem(), true);
        ++retryCount_;
    } else {
        auto alert = [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            const auto hook = self->services().alertDelegate;
            if (auto delegate = hook ? hook() : nullptr) {
                // An empty answer from showSDKAlertForType counts as not handled, so the standard
                // alert text goes to the delegate.
                if (!delegate->showSDKAlertForType(1).value_or(false))
                    delegate->alertFromSDK("Error occurred on device.", "Please try again or reset your play-out device.",
                                           1);
            }
            self->retryCount_ = 0;
        };
        services_.mainLoop->post(std::move(alert));
    }
    // Stays "started" until the next Play clears it.
    std::lock_guard lock(mutex_);
    // Clearing the handle makes stopProxyResponseTimer return before it resets proxyTimerStarted_.
    // Further starts are refused until play clears the flag.
    proxyResponseTimer_.cancel();
    proxyResponseTimer_ = {};
}

void OVLMediaRenderer::startTestAppTimer() {
    // Restarts the window. When it fires, the renderer drops its playlist and stops.
    stopTestAppTimer();
    auto timer = scheduleOnMain(kTestAppInterval, [](OVLMediaRenderer& self) { self.testAppTimerTimeout(); });
    std::lock_guard lock(mutex_);
    testAppTimer_ = timer;
}

void OVLMediaRenderer::stopTestAppTimer() {
    std::lock_guard lock(mutex_);
    testAppTimer_.cancel();
    testAppTimer_ = {};
}

void OVLMediaRenderer::testAppTimerTimeout() {
    stopTestAppTimer();
    stopRenderer();
}

// Callers pass 1 when a last-requested local-server item starts playing and 0 when its playback
// failed.
void OVLMediaRenderer::sendDevicePlayed(const std::shared_ptr<OVLMediaItemResource>&, int64_t) {}

// ---------------------------------------------------------------- playlist, logo and halt

void OVLMediaRenderer::setMediaItemList(const std::shared_ptr<OVLMediaItemList>& list) {
    // Polling stops while the list changes and is not restarted here.
    if (taskManager_) taskManager_->stopPollingTimer();
    std::shared_ptr<OVLMediaPlayList> old;
    {
        std::lock_guard lock(mutex_);
        // The old playlist is detached under the lock and finished outside it.
        old = std::exchange(playlist_, nullptr);
    }
    if (old) old->finish();
    if (!list) return;

    // The delegate is given as a weak pointer, so the playlist does not keep the renderer alive.
    const std::weak_ptr<OVLMediaPlaylistDelegate> self =
        std::static_pointer_cast<OVLMediaPlaylistDelegate>(shared_from_this());
    // A list that already is an OVLMediaPlayList only gets this renderer as delegate. Any other
    // list is wrapped in a new playlist typed by its current item (video, then audio, else photo),
    // starting at position 0.
    auto installed = std::dynamic_pointer_cast<OVLMediaPlayList>(list);
    if (installed) {
        installed->setDelegate(self);
    } else {
        auto item = list->itemAtIndex(list->currentMediaIndex());
        const OVLPlaylistType type = item && item->isVideo()   ? OVLPlaylistType::Video
                                     : item && item->isAudio() ? OVLPlaylistType::Audio
                                                               : OVLPlaylistType::Photo;
        installed = OVLMediaPlayList::initWithPlayListType(static_cast<int32_t>(type),
                                                          std::static_pointer_cast<OVLPlayerDevice>(rendererDevice_),
                                                          self);
        installed->setCurrentTrackPosition(0);
        installed->setMediaPlaylist(list);
    }
    auto wrapper = registry();
    // The autoplay mode comes from the registry, or 0 without one.
    installed->setAutoplay(wrapper ? wrapper->autoplay() : 0);
    {
        std::lock_guard lock(mutex_);
        playlist_ = installed;
    }
    if (wrapper) wrapper->setCurrentMediaPlaylist(installed);
}

void OVLMediaRenderer::setPlaylist(std::shared_ptr<OVLMediaPlayList> playlist) {
    std::lock_guard lock(mutex_);
    playlist_ = std::move(playlist);
}

void OVLMediaRenderer::playCurrent() {
    // Only prepares the item; the task is queued in playlistItemReady.
    if (auto list = playlist()) list->prepareCurrentItem();
}

void OVLMediaRenderer::playNext() {
    if (auto list = playlist()) {
        list->setNext();
        list->prepareCurrentItem();
    }
}

void OVLMediaRenderer::playPrevious() {
    if (auto list = playlist()) {
        list->setPrevious();
        list->prepareCurrentItem();
    }
}

void OVLMediaRenderer::playAtIndex(int64_t position) {
    if (auto list = playlist()) {
        list->setAtIndex(position);
        list->prepareCurrentItem();
    }
}

void OVLMediaRenderer::playlistItemReady(const std::shared_ptr<OVLMediaItem>& item, bool ok) {
    auto list = playlist();
    // Ignored unless preparation succeeded, a playlist exists and the item is still its current
    // one. A late answer for an older item therefore starts nothing.
    if (!ok || !list || !item || list->currentMediaItem() != item) return;
    // Queues the playback on the main loop. When the playlist asks for a seek at start and holds a
    // position, for example 95 s, it adds a seek there once and clears the request.
    auto job = [weak = weak_from_this(), item] {
        auto self = weak.lock();
        if (!self) return;
        OVLLogMessage(self.get(), "add playback task from playCurrent");
        self->addPlaybackTask(item, kFlagRequest, item->playbackOptions());
        auto current = self->playlist();
        if (current && current->currentTrackPosition() > 0 && current->seekAtStart()) {
            current->setSeekAtStart(false);
            self->addSeekTask();
        }
    };
    services_.mainLoop->post(std::move(job));

    // Neighbours are prepared after the job is queued. The playlist is checked again because
    // preparing can replace it; in that case prepareNext is skipped and the change is logged.
    list->preparePrevious();
    if (playlist() == list) list->prepareNext();
    if (playlist() != list)
        OVLLogMessage(this, "OVLMediaRenderer: PLAYLIST CHANGED WHILE PREPARING PREVIOUS OR NEXT MEDIAITEM! THIS IS "
                            "CAUSED BY OVLAsyncTask!");
}

bool OVLMediaRenderer::shouldDisplayLogo() const {
    if (!state_) return false;
    const State state = state_->transportState();
    // The logo shows only when the device is Stopped or has no media, the item is not a splash or
    // an XBMCPictureDisplayBug photo, and no stored playlist waits for this renderer.
    if (state != State::Stopped && state != State::NoMediaPresent) return false;
    auto item = currentMediaItem();
    if (isSplash(item)) return false;
    if (item && item->isPhoto() && isWorkaroundEnabled("XBMCPictureDisplayBug")) return false;
    auto wrapper = registry();
    return !(wrapper && wrapper->storedPlaylistForMediaRenderer(this));
}

bool OVLMediaRenderer::stopWithLogo() {
    // Returns false and changes nothing when the logo should not show. Otherwise the playlist is
    // dropped and the logo is forced.
    if (!shouldDisplayLogo()) return false;
    setMediaItemList(nullptr);
    auto wrapper = registry();
    addPlaybackTask(wrapper ? wrapper->logoMediaItem() : nullptr, kFlagForced, nullptr);
    return true;
}

void OVLMediaRenderer::resetRenderer() {
    setMediaItemList(nullptr);
    auto wrapper = registry();
    // Like stopWithLogo but unconditional, with flags 4 | 8.
    addPlaybackTask(wrapper ? wrapper->logoMediaItem() : nullptr, kFlagForced | kFlagReset, nullptr);
}

void OVLMediaRenderer::stopRenderer() {
    setMediaItemList(nullptr);
    addStopTask();
}

void OVLMediaRenderer::haltPlayback() {
    // Without the proxy nothing is halted.
    if (!isUsingProxy()) {
        OVLLogMessage(this, "NOT USING PROXY, NOT HALTING");
        return;
    }
    auto wrapper = registry();
    auto logo = wrapper ? wrapper->logoMediaItem() : nullptr;
    if (logo) {
        if (auto uri = logo->uri()) {
            // The logo URI keeps everything up to its last slash, and the localised name for
            // ReopenOrvanelleImageFile is appended. For example, a/b/logo.png becomes a/b/
            // followed by that name. A URI with no slash keeps only the name.
            const size_t slash = uri->find_last_of('/');
            std::string base = slash == std::string::npos ? std::string() : uri->substr(0, slash + 1);
            const auto hook = services().localizedString;
            base += hook ? hook("ReopenOrvanelleImageFile") : std::string();
            logo->setUri(base);
        }
    }
    addPlaybackTask(logo, kFlagForced, nullptr);
}

bool OVLMediaRenderer::isPlaying() const {
    auto item = currentMediaItem();
    // A splash never counts as playing.
    return item && state_ && state_->transportState() == State::Playing && !isSplash(item);
}

}  // namespace orv
