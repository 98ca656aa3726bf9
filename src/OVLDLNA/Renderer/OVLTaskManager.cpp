/*
 * Runs one renderer's tasks in a queue whose front is the current task, with a separate polling
 * task that runs ahead of it. Tasks report through actionsSent, taskDidFinish and
 * handleErrorInTask, and every finish is handled on the main loop. A finished poll goes to
 * handleUpdateFinish, which runs, waits for or re-arms around the current task. A finished queue
 * task goes to handleQueueTaskFinish, which retires it and starts the next update. A timer on the
 * main loop schedules polls; its delay grows with consecutive failures, and repeated identical
 * failures are counted rather than logged. While finishing, checkFinished reports an unauthorized
 * poll and tells the renderer, once, that the queue has drained.
 */
#include "OVLDLNA/Renderer/OVLTaskManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "OVLCommon/OVLCommon.h"
#include "OVLCommon/OVLLogger.h"
#include "OVLCommon/OVLNotifications.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Renderer/OVLChangeVolumeTask.h"
#include "OVLDLNA/Renderer/OVLInitializationTask.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLPollingTask.h"
#include "OVLDLNA/Renderer/OVLSeekTask.h"
#include "OVLDLNA/Renderer/OVLStopTask.h"
#include "OVLDLNA/Renderer/OVLToggleMuteTask.h"
#include "OVLDLNA/Renderer/OVLTogglePauseTask.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLReceiverKinds.h"
#include "platform/NotificationCenter.h"

namespace orv {

namespace {


// These compare with taskType(), which returns an int.
constexpr int32_t kTypePlayback = static_cast<int32_t>(OVLRendererTaskType::Playback);
constexpr int32_t kTypePause = static_cast<int32_t>(OVLRendererTaskType::Pause);
constexpr int32_t kTypeInit = static_cast<int32_t>(OVLRendererTaskType::Init);
constexpr int32_t kTypeMute = static_cast<int32_t>(OVLRendererTaskType::Mute);
constexpr int32_t kTypeStop = static_cast<int32_t>(OVLRendererTaskType::Stop);

// Runs `job` on the main loop: inline when already there (or without a renderer's loop).
void onMainLoop(platform::RunLoop* loop, std::function<void()> job) {
    // Work from the main loop runs synchronously. taskDidFinish posts instead, even when already
    // on the loop.
    if (loop && !loop->isCurrent()) loop->post(std::move(job));
    else job();
}

// "Title|Body" gives {"Title", "Body"}, "a|b|c" gives three parts, and text without a bar gives
// one part ("" gives {""}).
std::vector<std::string> splitAtBars(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return parts;
}

std::string localized(const std::shared_ptr<OVLMediaRenderer>& renderer, const std::string& key) {
    // Without a renderer the key itself is returned untranslated.
    return renderer ? renderer->localizedString(key) : key;
}

}  // namespace

std::shared_ptr<OVLTaskManager> OVLTaskManager::initWithMediaRenderer(const std::shared_ptr<OVLMediaRenderer>& renderer) {
    std::shared_ptr<OVLTaskManager> manager(new OVLTaskManager());
    manager->mediaRenderer_ = renderer;
    // The loop is taken once. Without a renderer it stays null, so posted work runs inline and
    // startPollingTimer arms nothing.
    if (renderer) manager->mainLoop_ = renderer->services().mainLoop;
    return manager;
}

OVLTaskManager::~OVLTaskManager() {
    // A poll still in flight then skips the renderer's judgement. The timer's callback holds only
    // a weak pointer.
    if (pollingTask_) pollingTask_->setIsValid(false);
    pollingTimer_.cancel();
}

void OVLTaskManager::initPollingTask() {
    auto r = renderer();
    auto device = r ? r->rendererDevice() : nullptr;
    // Only UPnP renderers get a poll. For others pollingTask_ stays null, so startUpdate runs the
    // current task directly.
    if (!device || device->mrType() != OVLRendererKind::UPnPRenderer) return;
    auto task = std::make_shared<OVLPollingTask>(r);
    std::lock_guard lock(mutex_);
    pollingTask_ = std::move(task);
}

bool OVLTaskManager::isPolledReceiver() const {
    auto r = renderer();
    auto device = r ? r->rendererDevice() : nullptr;
    // A UPnP renderer whose kind is marked rendererWithoutUPnPData is not polled either.
    return device && device->mrType() == OVLRendererKind::UPnPRenderer &&
           !OVLReceiverKinds::kind(device->alias()).rendererWithoutUPnPData;
}

int32_t OVLTaskManager::currentItemMediaType() const {
    auto r = renderer();
    auto item = r ? r->currentMediaItem() : nullptr;
    // 0 when there is no current item.
    return item ? static_cast<int32_t>(item->mediaType()) : 0;
}

std::shared_ptr<OVLMediaRendererTask> OVLTaskManager::currentTask() const {
    std::lock_guard lock(mutex_);
    return taskQueue_.empty() ? nullptr : taskQueue_.front();
}

void OVLTaskManager::appendAndRun(std::shared_ptr<OVLMediaRendererTask> task) {
    // A null task is ignored. The push happens under the lock and runQueue outside it.
    if (!task) return;
    {
        std::lock_guard lock(mutex_);
        taskQueue_.push_back(std::move(task));
    }
    runQueue();
}

void OVLTaskManager::runQueue() {
    bool newTaskIsCurrent = false;
    {
        std::lock_guard lock(mutex_);
        // A size of one means the task just appended is the front, so it starts now.
        newTaskIsCurrent = taskQueue_.size() == 1;
    }
    // Otherwise the new task waits for the end of the one before it.
    if (newTaskIsCurrent) startUpdate();
}

void OVLTaskManager::addInitTask() {
    if (!isPolledReceiver()) return;
    appendAndRun(std::make_shared<OVLInitializationTask>(renderer()));
}

void OVLTaskManager::addPlaybackTask(const std::shared_ptr<OVLMediaItem>& item, uint32_t flags,
                                     const std::shared_ptr<const OVLPlaybackOptions>& options) {
    OVLLogMessage(this, "add playback task from taskManager");
    // A playback request without an item becomes a stop.
    if (!item) {
        OVLLogMessage(this, "Attempt to add a playback task without a media item. Adding stop taks instead");
        addStopTask();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        pollingInterval_ = kFastPollingInterval;
        // The initialisation task is let finish; anything else running is abandoned.
        if (!taskQueue_.empty() && taskQueue_.front()->taskType() != kTypeInit) taskQueue_.front()->setIsValid(false);
    }
    // This may also retire the current task when its actions are already sent, so the new playback
    // task can become current.
    removeAllTasksButCurrent();
    auto r = renderer();
    const auto& factory = r ? r->services().makePlaybackTask : nullptr;
    if (!factory) {
        OVLLogMessage(this, "WARNING: no playback task available, request dropped");
        return;
    }
    // The local-network flag is added to the caller's flags; other bits are passed on unchanged.
    if (item->isLocalNetworkFile()) flags |= kPlaybackFlagLocalNetwork;
    appendAndRun(factory(r, options, item, flags));
}

void OVLTaskManager::addSeekTask(double seconds) { appendAndRun(std::make_shared<OVLSeekTask>(renderer(), seconds)); }

void OVLTaskManager::addPauseTask() {
    // A second press cancels a queued pause instead of adding one. If the only pause is the
    // current task, removeTaskOfType leaves it and the press queues nothing.
    if (taskOfTypeExists(kTypePause)) {
        removeTaskOfType(kTypePause);
        return;
    }
    if (auto r = renderer()) r->setLastStateUpdateTimeToNow();
    appendAndRun(std::make_shared<OVLTogglePauseTask>(renderer()));
}

void OVLTaskManager::addStopTask() {
    // The current task is invalidated and the queued ones dropped, so the stop runs next.
    invalidateCurrentTask();
    removeAllTasksButCurrent();
    appendAndRun(std::make_shared<OVLStopTask>(renderer()));
}

void OVLTaskManager::addToggleMuteTask() {
    if (taskOfTypeExists(kTypeMute)) {
        removeTaskOfType(kTypeMute);
        return;
    }
    appendAndRun(std::make_shared<OVLToggleMuteTask>(renderer()));
}

void OVLTaskManager::addChangeVolumeTask(float volume) {
    appendAndRun(std::make_shared<OVLChangeVolumeTask>(renderer(), volume));
}

// Queues nothing: it polls, or runs the current task, at once.
void OVLTaskManager::addUpdateTask() { startUpdate(); }

void OVLTaskManager::removeTaskOfType(int32_t type) {
    std::vector<std::shared_ptr<OVLMediaRendererTask>> dropped;
    {
        std::lock_guard lock(mutex_);
        // The current task is never removed; a toggle further back takes its predecessor
        // with it, and the walk goes on against the shortened queue.
        for (size_t i = 1; i < taskQueue_.size(); ++i) {
            if (taskQueue_[i]->taskType() != type) continue;
            dropped.push_back(taskQueue_[i]);
            taskQueue_.erase(taskQueue_.begin() + static_cast<std::ptrdiff_t>(i));
            if (i > 1) {
                dropped.push_back(taskQueue_[i - 1]);
                taskQueue_.erase(taskQueue_.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
    }
    // clear runs outside the lock, on tasks held alive by `dropped`.
    for (auto& task : dropped) task->clear();
}

void OVLTaskManager::removeAllTasksButCurrent() {
    std::vector<std::shared_ptr<OVLMediaRendererTask>> dropped;
    {
        std::lock_guard lock(mutex_);
        while (taskQueue_.size() > 1) {
            dropped.push_back(taskQueue_[1]);
            taskQueue_.erase(taskQueue_.begin() + 1);
        }
        // A current task whose actions are out is retired to the dead list, which leaves the queue
        // empty.
        if (!taskQueue_.empty() && taskQueue_.front()->areActionsSent()) moveCurrentToDeadTasksLocked();
    }
    for (auto& task : dropped) task->clear();
}

void OVLTaskManager::removeAllTasks() {
    // Drops the tasks without calling clear on them and without recording them as dead.
    std::lock_guard lock(mutex_);
    taskQueue_.clear();
}

bool OVLTaskManager::taskOfTypeExists(int32_t type) const {
    std::lock_guard lock(mutex_);
    for (const auto& task : taskQueue_)
        if (task->taskType() == type) return true;
    return false;
}

void OVLTaskManager::invalidateCurrentTask() {
    std::lock_guard lock(mutex_);
    if (!taskQueue_.empty()) taskQueue_.front()->setIsValid(false);
}

void OVLTaskManager::moveCurrentToDeadTasks() {
    std::lock_guard lock(mutex_);
    moveCurrentToDeadTasksLocked();
}

// The caller must hold mutex_. The dead list keeps at most kMaxDeadTasks entries and drops the
// oldest first.
void OVLTaskManager::moveCurrentToDeadTasksLocked() {
    if (taskQueue_.empty()) return;
    deadTasks_.push_back(taskQueue_.front());
    if (deadTasks_.size() > kMaxDeadTasks) deadTasks_.pop_front();
    taskQueue_.pop_front();
}

void OVLTaskManager::setPollingTimeInteval(int32_t mediaType) {
    const auto type = static_cast<OVLMediaType>(mediaType);
    std::lock_guard lock(mutex_);
    // Unknown and Photo items poll at the slow interval; every other type polls at the fast one.
    pollingInterval_ = type == OVLMediaType::Unknown || type == OVLMediaType::Photo ? kSlowPollingInterval
                                                                                    : kFastPollingInterval;
}

void OVLTaskManager::startPollingTimer() {
    // An armed timer is cancelled before another is scheduled. When finishing, or without a loop,
    // none is armed.
    invalidateTimer();
    auto* loop = mainLoop_;
    std::lock_guard lock(mutex_);
    if (finishing_ || !loop) return;
    // nextPollDelay is in seconds as a double and is converted to the loop's duration type.
    const auto delay =
        std::chrono::duration_cast<platform::RunLoop::duration>(std::chrono::duration<double>(nextPollDelay()));
    // A weak capture, so a timer firing after the manager is gone does nothing.
    pollingTimer_ = loop->scheduleAfter(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pollingTimerTimeOut();
    });
}

void OVLTaskManager::stopPollingTimer() {
    std::shared_ptr<OVLPollingTask> polling;
    {
        std::lock_guard lock(mutex_);
        polling = pollingTask_;
    }
    // Invalidating the poll makes a poll in flight end at its next answer without committing.
    if (polling) polling->setIsValid(false);
    invalidateTimer();
}

void OVLTaskManager::invalidateTimer() {
    std::lock_guard lock(mutex_);
    pollingTimer_.cancel();
    pollingTimer_ = {};
}

void OVLTaskManager::pollingTimerTimeOut() {
    {
        std::lock_guard lock(mutex_);
        // The handle is emptied first, so pollingTimerArmed reports false during the update it
        // starts.
        pollingTimer_ = {};
    }
    startUpdate();
}

void OVLTaskManager::startUpdate() {
    std::shared_ptr<OVLPollingTask> polling;
    {
        std::lock_guard lock(mutex_);
        polling = pollingTask_;
    }
    // For a polled receiver the poll always goes first and a running poll is left alone. The
    // current task runs later from handleUpdateFinish.
    if (polling && isPolledReceiver()) {
        // A poll goes first; the current task starts when it has finished.
        if (!polling->isRunning()) {
            // clear resets the reused poll before it is started again.
            polling->clear();
            polling->start();
        }
        return;
    }
    // `run` starts only a task that is not running, so a task that reports its actions
    // from inside its own start is not started again.
    if (auto current = currentTask()) current->run();
}

void OVLTaskManager::actionsSent() {
    // A task reporting its actions sent switches to fast polling and starts a poll, whose finish
    // then decides what runs next.
    onMainLoop(mainLoop_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->pollingInterval_ = kFastPollingInterval;
        }
        self->startUpdate();
    });
}

void OVLTaskManager::taskDidFinish(const std::shared_ptr<OVLMediaRendererTask>& task) {
    // Always posted when there is a loop, so the finish is handled after the task's own call
    // returns. The task is held strongly and the manager weakly.
    auto job = [weak = weak_from_this(), task] {
        if (auto self = weak.lock()) self->_taskDidFinish(task);
    };
    if (mainLoop_) mainLoop_->post(std::move(job));
    else job();
}

void OVLTaskManager::_taskDidFinish(const std::shared_ptr<OVLMediaRendererTask>& task) {
    if (!task) return;
    bool isPoll = false;
    {
        std::lock_guard lock(mutex_);
        isPoll = task == pollingTask_;
    }
    if (isPoll) {
        handleUpdateFinish(task);
    } else {
        // A queue task's finish resets the interval from the item now playing.
        setPollingTimeInteval(currentItemMediaType());
        handleQueueTaskFinish(task);
    }
    // While finishing, every task end checks whether the shutdown can be reported.
    if (finishing()) checkFinished();
}

double OVLTaskManager::nextPollDelay() const {
    std::lock_guard lock(mutex_);
    // Without failures the normal interval is used.
    if (pollFailures_ == 0) return pollingInterval_;
    // A TV that is off or refusing connections is not asked ten times a second.
    const double backoff = kFirstPollRetry * double(1u << std::min<uint32_t>(pollFailures_ - 1, 16));
    return std::max(pollingInterval_, std::min(backoff, kMaxPollRetry));
}

void OVLTaskManager::notePollOutcome(bool failed) {
    uint32_t unlogged = 0;
    std::string last;
    {
        std::lock_guard lock(mutex_);
        // A failure only counts; the summary is logged when the renderer answers again.
        if (failed) {
            ++pollFailures_;
            return;
        }
        // A success with no earlier failures logs nothing.
        if (pollFailures_ == 0) return;
        unlogged = std::exchange(pollFailuresUnlogged_, 0);
        last = std::exchange(pollFailure_, std::string());
        pollFailures_ = 0;
    }
    if (unlogged > 0) OVLLogMessage(this, fmt::format("the poll failed {} more times alike ({})", unlogged, last));
    OVLLogMessage(this, "the renderer answers its poll again");
}

void OVLTaskManager::handleUpdateFinish(const std::shared_ptr<OVLMediaRendererTask>& task) {
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        // The failure mark set by handleErrorInTask is read and reset in one step.
        failed = std::exchange(pollFailed_, false);
    }
    notePollOutcome(failed);
    task->clear();
    auto current = currentTask();
    // No current task means only the next poll is armed, at the interval for the current item.
    if (!current) {
        setPollingTimeInteval(currentItemMediaType());
        startPollingTimer();
        return;
    }
    // A current task not yet started runs now, with the timer stopped until it reports its
    // actions.
    if (!current->isRunning()) {
        stopPollingTimer();
        if (auto r = renderer()) r->setTaskToFinish(current->taskType());
        current->run();
        return;
    }
    // A current task that has sent its actions keeps the polls going, unless the poll was refused
    // as unauthorized; then the renderer is finished.
    if (current->areActionsSent()) {
        stopPollingTimer();
        if (task->isTaskGotUnauthorizedError()) {
            if (auto r = renderer()) r->finish();
        } else {
            startPollingTimer();
        }
    }
    // A current task still sending starts the next poll itself when its actions are out.
}

void OVLTaskManager::handleQueueTaskFinish(const std::shared_ptr<OVLMediaRendererTask>& task) {
    bool hasCurrent = false;
    {
        std::lock_guard lock(mutex_);
        // The task is retired only if it is still the front, so the late finish of a task already
        // removed pops nothing.
        if (!taskQueue_.empty() && taskQueue_.front() == task) moveCurrentToDeadTasksLocked();
        hasCurrent = !taskQueue_.empty();
    }
    if (hasCurrent) {
        startUpdate();
        return;
    }
    auto r = renderer();
    // A stop that ends while logging out with an empty queue finishes the renderer and arms no
    // poll.
    if (task->taskType() == kTypeStop && r && r->loggingOut()) {
        r->finish();
        return;
    }
    // A task that ends without reporting its actions (a UPnP stop) starts no poll; without
    // this the queue would fall idle with polling off and the receiver's state left stale.
    std::shared_ptr<OVLPollingTask> polling;
    {
        std::lock_guard lock(mutex_);
        polling = pollingTask_;
    }
    // The timer is armed only when no poll is running and none is already armed.
    if (polling && isPolledReceiver() && !polling->isRunning() && !pollingTimerArmed()) startPollingTimer();
}

void OVLTaskManager::checkFinished() {
    std::shared_ptr<OVLPollingTask> polling;
    bool queueEmpty = false;
    {
        std::lock_guard lock(mutex_);
        polling = pollingTask_;
        queueEmpty = taskQueue_.empty();
    }
    auto r = renderer();
    // The notification carries error code 401, the device name (or a localized fallback text) and
    // its product cap. The flag is cleared, so each unauthorized error is posted once.
    if (polling && polling->isTaskGotUnauthorizedError()) {
        auto device = r ? r->rendererDevice() : nullptr;
        const auto name = device ? device->friendlyName() : std::nullopt;
        const auto productCap = device ? device->productCap() : std::nullopt;
        platform::ValueDictionary info;
        info.set("ErrorCode", int64_t{401});
        info.set("DeviceFriendlyName",
                 name ? *name : localized(r, "Denied the permission on your TV by mistake!"));
        info.set("DeviceProductCap", productCap.value_or(""));
        if (auto* center = r ? r->services().center : nullptr)
            center->post(RendererUnauthorizedDeviceNotification, shared_from_this(), std::move(info));
        OVLLogMessage(this, "Received 401 Unauthorized!! User denied the connection!!!");
        polling->setIsTaskGotUnauthorizedError(false);
    }
    // Finished needs an empty queue, a poll whose actions are sent, and a renderer.
    if (!queueEmpty || !polling || !polling->areActionsSent() || !r) return;
    {
        // Every later task end checks again; the registry is told once.
        std::lock_guard lock(mutex_);
        // finishedReported_ makes later task ends return here.
        if (std::exchange(finishedReported_, true)) return;
    }
    r->finished();
}

void OVLTaskManager::handleErrorInTask(const std::shared_ptr<OVLMediaRendererTask>& task, int kind, uint64_t code,
                                       const std::string& description) {
    (void)kind;  // every kind is handled alike
    if (!task) return;
    const std::string failure = fmt::format("task error (code: {}): {}", code, description);
    // A poll failing again as it did last time is counted, not logged: a TV that is off fails
    // every poll alike, and the count is logged once the run ends.
    bool logged = true;
    uint32_t earlierRun = 0;
    std::string earlierFailure;
    {
        std::lock_guard lock(mutex_);
        if (task == pollingTask_) {
            pollFailed_ = true;
            // Trace of three identical poll failures: the first is logged and stored, since
            // pollFailures_ is still 0; the next two are counted. The next success logs "failed 2
            // more times alike". A different failure first logs the count so far.
            if (pollFailures_ > 0 && failure == pollFailure_) {
                ++pollFailuresUnlogged_;
                logged = false;
            } else {
                earlierRun = std::exchange(pollFailuresUnlogged_, 0);
                earlierFailure = std::exchange(pollFailure_, failure);
            }
        }
    }
    if (earlierRun > 0) OVLLogMessage(this, fmt::format("the poll failed {} more times alike ({})", earlierRun, earlierFailure));
    if (logged) OVLLogMessage(this, failure);
    // Only failures with code 0 add to the task's action failure count.
    if (code == 0) task->setActionFailureCount(task->actionFailureCount() + 1);

    auto r = renderer();
    auto device = r ? r->rendererDevice() : nullptr;
    const auto productCap = device ? device->productCap() : std::nullopt;
    // On a device whose product cap contains that marker, the fifth such failure is treated as
    // unauthorized and the count restarts from 0.
    if (productCap && productCap->find("Y2013") != std::string::npos && code == 0 && task->actionFailureCount() >= 5) {
        task->setIsTaskGotUnauthorizedError(true);
        task->setActionFailureCount(0);
    }
    if (code == 401 && description == "Unauthorized") task->setIsTaskGotUnauthorizedError(true);

    if (device) {
        // Any error closes every relay connection from the device's host.
        if (const auto host = device->host()) r->closeAllRelayConnectionsFromHost(*host);
    }

    const bool isPlayback = task->taskType() == kTypePlayback;
    // A "Title|Message" description is shown as it stands, using its first and last parts.
    // Otherwise a generic title is used, and only a playback task gets a message. A non-playback
    // error then has an empty message and shows no alert.
    const auto parts = splitAtBars(description);
    std::string title;
    std::string message;
    if (parts.size() >= 2) {
        title = parts.front();
        message = parts.back();
    } else {
        title = localized(r, "Error occurred");
        if (isPlayback) {
            const std::string name = device ? device->friendlyName().value_or("") : "";
            message = localized(r, 
                "There was a problem starting playback on %@. You may have to restart it and try again.");
            // Only the first "%@" is replaced by the device's friendly name.
            if (const size_t at = message.find("%@"); at != std::string::npos) message.replace(at, 2, name);
        }
    }
    if (logged) OVLLogMessage(this, fmt::format("TASK ERROR, message shown to the user: {}", message));

    // The alert holds the renderer weakly and runs on the main loop; a playback error is also
    // forwarded to the enclosing app.
    auto alert = [weakRenderer = std::weak_ptr<OVLMediaRenderer>(r), isPlayback, title, message] {
        if (isPlayback) {
            if (auto renderer = weakRenderer.lock()) renderer->forwardErrorToEnclosingApp(6);
        }
        if (!message.empty()) OVLCommon::showAlertWithType(1, title, message, nullptr, "OK", {});
    };
    if (mainLoop_) mainLoop_->post(std::move(alert));
    else alert();

    // An error ends the task through the same path as a normal finish.
    taskDidFinish(task);
}

bool OVLTaskManager::finishing() const {
    std::lock_guard lock(mutex_);
    return finishing_;
}

void OVLTaskManager::setFinishing(bool finishing) {
    std::lock_guard lock(mutex_);
    finishing_ = finishing;
}

double OVLTaskManager::pollingInterval() const {
    std::lock_guard lock(mutex_);
    return pollingInterval_;
}

bool OVLTaskManager::pollingTimerArmed() const {
    std::lock_guard lock(mutex_);
    // Armed means the stored handle is valid; both cancelling and firing empty it.
    return pollingTimer_.isValid();
}

std::shared_ptr<OVLPollingTask> OVLTaskManager::pollingTask() const {
    std::lock_guard lock(mutex_);
    return pollingTask_;
}

std::vector<std::shared_ptr<OVLMediaRendererTask>> OVLTaskManager::taskQueue() const {
    std::lock_guard lock(mutex_);
    // These accessors return snapshot copies taken under the lock.
    return {taskQueue_.begin(), taskQueue_.end()};
}

std::vector<std::shared_ptr<OVLMediaRendererTask>> OVLTaskManager::deadTasks() const {
    std::lock_guard lock(mutex_);
    return {deadTasks_.begin(), deadTasks_.end()};
}

}  // namespace orv
