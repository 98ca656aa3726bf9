/*
 * Gives every renderer task its common lifecycle. run starts a task only while taskState_ is zero.
 * Subclasses record each outgoing action with setNextAction, which arms a response timer on the
 * renderer's main loop. actionsSent, or one of the handle entries, then drops that timer and
 * reports to the task manager. The timer callback holds only a weak reference, so a task destroyed
 * first is never called back. Timer handle, interval and last action name sit under timerMutex_,
 * the state flags are atomics, and clear returns them all to idle values.
 */
#include "OVLDLNA/Renderer/OVLMediaRendererTask.h"

#include <fmt/format.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLRendererUPnPActions.h"

namespace orv {

// Both references are taken once, here. With a null renderer the task keeps no manager and no main
// loop, so its response timers never arm and its reports go nowhere.
OVLMediaRendererTask::OVLMediaRendererTask(const std::shared_ptr<OVLMediaRenderer>& renderer)
    : mediaRenderer_(renderer) {
    if (renderer) {
        taskManager_ = renderer->taskManager();
        mainLoop_ = renderer->services().mainLoop;
    }
}

OVLMediaRendererTask::~OVLMediaRendererTask() { stopActionResponseTimer(); }

bool OVLMediaRendererTask::run() {
    {
        // Tasks are started only from the main loop, so the check needs no lock held
        // across start, which sends actions out.
        std::lock_guard lock(taskLock_);
        if (isRunning()) return false;
    }
    // The base start increments taskState_, which makes isRunning true, so a second run before
    // clear returns false.
    start();
    return true;
}

void OVLMediaRendererTask::start() {
    // Marks the new round as not yet fully sent; actionsSent sets it back.
    areActionsSent_.store(false);
    ++taskState_;
}

// Runs once the last action is out. The pending response timer is dropped so it cannot report a
// timeout afterwards, then the manager is told.
void OVLMediaRendererTask::actionsSent() {
    areActionsSent_.store(true);
    stopActionResponseTimer();
    if (auto manager = taskManager()) manager->actionsSent();
}

void OVLMediaRendererTask::stopActionResponseTimer() {
    std::lock_guard lock(timerMutex_);
    // Runs from the destructor and from every failure path, whether a timer is armed or not. The
    // handle is then reset, so hasActionResponseTimer reads false.
    actionResponseTimer_.cancel();
    actionResponseTimer_ = {};
}

void OVLMediaRendererTask::startActionResponseTimer(double seconds) {
    // Re-arming drops the previous step's timer first, so a new step replaces it rather than
    // adding a second one.
    stopActionResponseTimer();
    auto* loop = mainLoop_;
    if (!loop) return;
    // Fractional seconds are kept down to the loop's own tick; e.g. 2.5 becomes 2500 ms when the
    // loop counts milliseconds.
    const auto delay = std::chrono::duration_cast<platform::RunLoop::duration>(std::chrono::duration<double>(seconds));
    // The lambda holds a weak_ptr, so a pending timer neither keeps the task alive nor calls into
    // a destroyed one.
    auto timer = loop->scheduleAfter(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->actionResponseTimeout();
    });
    // Interval and handle are stored together under the lock, for readers of
    // actionResponseInterval and hasActionResponseTimer.
    std::lock_guard lock(timerMutex_);
    actionResponseInterval_ = seconds;
    actionResponseTimer_ = timer;
}

void OVLMediaRendererTask::actionResponseTimeout() {
    {
        std::lock_guard lock(timerMutex_);
        // The timer has fired, so only the handle is cleared; nothing is left to cancel.
        actionResponseTimer_ = {};
    }
    // An invalidated task reports no timeout. Otherwise the renderer hears of it first, then the
    // manager gets kResponseTimeout with code 0.
    if (!isValid()) return;
    if (auto renderer = mediaRenderer()) renderer->timeoutError(shared_from_this());
    if (auto manager = taskManager()) manager->handleErrorInTask(shared_from_this(), kResponseTimeout, 0, "Timeout");
}

// The three failure entries differ only in what they pass on. handleError gives kActionError with
// the caller's code, handleActionResponseError gives kJudgedAnswer, and handleTimeout gives
// kTransportTimeout with code 1 and empty text.
void OVLMediaRendererTask::handleError(uint64_t code, const std::string& description) {
    stopActionResponseTimer();
    if (auto manager = taskManager()) manager->handleErrorInTask(shared_from_this(), kActionError, code, description);
}

void OVLMediaRendererTask::handleActionResponseError(uint64_t code, const std::string& description) {
    stopActionResponseTimer();
    if (auto manager = taskManager()) manager->handleErrorInTask(shared_from_this(), kJudgedAnswer, code, description);
}

void OVLMediaRendererTask::handleTimeout() {
    stopActionResponseTimer();
    if (auto manager = taskManager()) manager->handleErrorInTask(shared_from_this(), kTransportTimeout, 1, "");
}

// An invalid task ends without any error report: the timer is stopped and the manager only hears
// that it finished.
void OVLMediaRendererTask::handleTaskInvalid() {
    stopActionResponseTimer();
    finishTask();
}

void OVLMediaRendererTask::finishTask() {
    if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
}

void OVLMediaRendererTask::setNextAction(int action, const std::optional<std::string>& info) {
    {
        std::lock_guard lock(timerMutex_);
        // An action without a name yields an empty string instead of failing.
        lastActionSent_ = OVLRendererUPnPActions::nameForAction(action, info).value_or("");
    }
    auto renderer = mediaRenderer();
    // The renderer's own per-action timeout wins, and the table default is used only once the
    // renderer is gone.
    startActionResponseTimer(renderer ? renderer->timeoutForAction(action)
                                      : OVLRendererUPnPActions::defaultTimeoutForAction(action));
}

// Returns the task to idle. taskState_ 0 lets run start it again, areActionsSent_ and isValid_
// read true, and the recursive taskLock_ keeps run out meanwhile.
void OVLMediaRendererTask::clear() {
    std::lock_guard lock(taskLock_);
    stopActionResponseTimer();
    areActionsSent_.store(true);
    isValid_.store(true);
    taskState_.store(0);
}

// Maps the raw numbers of OVLRendererTaskType to names; e.g. 12 gives "UnknownType 12".
std::string OVLMediaRendererTask::taskTypeString(int32_t type) {
    switch (type) {
        case -1: return "TaskTypeUnknown";
        case 0: return "TaskTypeUpdate";
        case 1: return "TaskTypePlayback";
        case 2: return "TaskTypeSeek";
        case 3: return "TaskTypePause";
        case 4: return "TaskTypeInit";
        case 5: return "TaskTypeDeinit";
        case 6: return "TaskTypeVolume";
        case 7: return "TaskTypeMute";
        case 8: return "TaskTypePlaybackFinished";
        case 9: return "TaskTypeStop";
        default: return fmt::format("UnknownType {}", type);
    }
}

std::string OVLMediaRendererTask::taskTypeString() const { return taskTypeString(taskType()); }

std::string OVLMediaRendererTask::description() const {
    int status = 0;
    // typeid(*this) names the dynamic type, so a subclass reports its own class. A failed demangle
    // falls back to the mangled name, and free accepts the null it leaves.
    char* demangled = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(*this).name();
    std::free(demangled);
    // e.g. "orv::OVLPlaybackTask" becomes "OVLPlaybackTask"; rfind at position 0 tests only the
    // prefix.
    if (name.rfind("orv::", 0) == 0) name.erase(0, 5);
    return fmt::format("<{}: {}, {}>", name, static_cast<const void*>(this),
                       isValid() ? "valid" : "INVALID");
}

std::string OVLMediaRendererTask::lastActionSent() const {
    std::lock_guard lock(timerMutex_);
    return lastActionSent_;
}

double OVLMediaRendererTask::actionResponseInterval() const {
    std::lock_guard lock(timerMutex_);
    return actionResponseInterval_;
}

bool OVLMediaRendererTask::hasActionResponseTimer() const {
    std::lock_guard lock(timerMutex_);
    return actionResponseTimer_.isValid();
}

}  // namespace orv
