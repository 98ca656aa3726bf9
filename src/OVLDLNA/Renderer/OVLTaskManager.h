#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RunLoop.h"

namespace orv {

class OVLMediaItem;
class OVLMediaRenderer;
class OVLMediaRendererTask;
class OVLPlaybackOptions;
class OVLPollingTask;

// The command queue of one renderer: one task at a time, for UPnP renderers with a poll
// before each task and right after its last action, and one error handler for every
// task. The queue's bookkeeping and its timers run on the main loop.
class OVLTaskManager : public std::enable_shared_from_this<OVLTaskManager> {
public:
    static constexpr double kFastPollingInterval = 0.1;
    static constexpr double kSlowPollingInterval = 5.0;
    static constexpr size_t kMaxDeadTasks = 2;
    // A poll that failed is tried again after this, doubled per failure in a row up to the cap.
    static constexpr double kFirstPollRetry = 1.0;
    static constexpr double kMaxPollRetry = 8.0;
    static constexpr uint32_t kPlaybackFlagLocalNetwork = 16;

    virtual ~OVLTaskManager();

    static std::shared_ptr<OVLTaskManager> initWithMediaRenderer(const std::shared_ptr<OVLMediaRenderer>& renderer);

    void initPollingTask();
    std::shared_ptr<OVLMediaRendererTask> currentTask() const;

    void addInitTask();
    void addPlaybackTask(const std::shared_ptr<OVLMediaItem>& item, uint32_t flags,
                         const std::shared_ptr<const OVLPlaybackOptions>& options);
    void addSeekTask(double seconds);
    // A toggle: removes a queued pause toggle instead of adding a second one.
    void addPauseTask();
    void addStopTask();
    // Queues a mute toggle, or removes one that is still queued.
    virtual void addToggleMuteTask();
    virtual void addChangeVolumeTask(float volume);  // 0 to 1
    void addUpdateTask();

    // A task reports that its last action is out (any thread).
    void actionsSent();
    // A task reports that it is done (any thread); handled on the main loop later.
    void taskDidFinish(const std::shared_ptr<OVLMediaRendererTask>& task);
    // The one error handler (any thread); every failure ends the task.
    void handleErrorInTask(const std::shared_ptr<OVLMediaRendererTask>& task, int kind, uint64_t code,
                           const std::string& description);

    void removeTaskOfType(int32_t type);
    void removeAllTasksButCurrent();
    void removeAllTasks();
    bool taskOfTypeExists(int32_t type) const;
    void invalidateCurrentTask();

    void setPollingTimeInteval(int32_t mediaType);
    void startPollingTimer();
    void stopPollingTimer();
    void invalidateTimer();
    void pollingTimerTimeOut();

    void startUpdate();
    void checkFinished();

    bool finishing() const;
    void setFinishing(bool finishing);

    // Read by tests and the renderer.
    double pollingInterval() const;
    // The wait before the next poll: the interval, or the back-off after failed polls.
    double nextPollDelay() const;
    bool pollingTimerArmed() const;
    std::shared_ptr<OVLPollingTask> pollingTask() const;
    std::vector<std::shared_ptr<OVLMediaRendererTask>> taskQueue() const;
    std::vector<std::shared_ptr<OVLMediaRendererTask>> deadTasks() const;

protected:
    // For test doubles of the facade.
    OVLTaskManager() = default;

private:
    void runQueue();
    void appendAndRun(std::shared_ptr<OVLMediaRendererTask> task);
    void handleQueueTaskFinish(const std::shared_ptr<OVLMediaRendererTask>& task);
    void handleUpdateFinish(const std::shared_ptr<OVLMediaRendererTask>& task);
    void _taskDidFinish(const std::shared_ptr<OVLMediaRendererTask>& task);
    void moveCurrentToDeadTasks();
    void moveCurrentToDeadTasksLocked();
    bool isPolledReceiver() const;
    int32_t currentItemMediaType() const;
    // Counts a poll's end; the first of a run of like failures is logged, the run's length once it ends.
    void notePollOutcome(bool failed);
    std::shared_ptr<OVLMediaRenderer> renderer() const { return mediaRenderer_.lock(); }

    mutable std::recursive_mutex mutex_;
    std::deque<std::shared_ptr<OVLMediaRendererTask>> taskQueue_;
    std::deque<std::shared_ptr<OVLMediaRendererTask>> deadTasks_;
    std::weak_ptr<OVLMediaRenderer> mediaRenderer_;  // the renderer owns its manager
    platform::RunLoop* mainLoop_ = nullptr;           // the renderer's; null without one
    platform::TimerHandle pollingTimer_;
    std::shared_ptr<OVLPollingTask> pollingTask_;
    bool finishing_ = false;
    bool finishedReported_ = false;
    double pollingInterval_ = kFastPollingInterval;
    // The poll's failures in a row, and the last one's text.
    bool pollFailed_ = false;
    std::string pollFailure_;
    uint32_t pollFailures_ = 0;
    uint32_t pollFailuresUnlogged_ = 0;
};

}  // namespace orv
