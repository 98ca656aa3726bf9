#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OVLDLNA/Renderer/OVLUPnPTaskCallbacks.h"
#include "platform/RunLoop.h"

namespace orv {

class OVLMediaRenderer;
class OVLTaskManager;

// OVLRendererTaskType: the kind of a renderer task (also what the renderer waits to see).
enum class OVLRendererTaskType : int32_t {
    Unknown = -1,
    Update = 0,
    Playback = 1,
    Seek = 2,
    Pause = 3,
    Init = 4,
    Deinit = 5,
    Volume = 6,
    Mute = 7,
    PlaybackFinished = 8,
    Stop = 9,
};

// One command of a renderer's queue. It sends its UPnP actions through the renderer, each
// watched by a response timer on the main loop, and reports to the task manager when its
// last action is out and when it is done. Answers arrive on the control point's threads.
class OVLMediaRendererTask : public OVLUPnPTaskCallbacks, public std::enable_shared_from_this<OVLMediaRendererTask> {
public:
    // Where a failure came from, for handleErrorInTask.
    enum ErrorKind : int { kActionError = 0, kNoMedia = 1, kRedirect = 2, kTransportTimeout = 3,
                           kResponseTimeout = 4, kJudgedAnswer = 5 };

    explicit OVLMediaRendererTask(const std::shared_ptr<OVLMediaRenderer>& renderer);
    ~OVLMediaRendererTask() override;
    OVLMediaRendererTask(const OVLMediaRendererTask&) = delete;
    OVLMediaRendererTask& operator=(const OVLMediaRendererTask&) = delete;

    std::shared_ptr<OVLMediaRenderer> mediaRenderer() const override { return mediaRenderer_.lock(); }
    int taskType() const override { return static_cast<int>(OVLRendererTaskType::Unknown); }
    virtual std::string taskName() const { return {}; }

    // Starts the task unless it runs; answers whether it did.
    bool run();
    virtual void start();

    // Answers of the actions; a subclass overrides those its actions answer to.
    // The other answers come through OVLUPnPTaskCallbacks; nothing delivers this one.
    virtual void onGetProtocolInfoResult(const std::vector<std::string>& sources, const std::vector<std::string>& sinks) {
        (void)sources, (void)sinks;
    }

    void actionsSent();
    bool areActionsSent() const { return areActionsSent_.load(); }
    void stopActionResponseTimer();
    virtual void startActionResponseTimer(double seconds);
    virtual void actionResponseTimeout();

    // Failure entries of the media controller and of subclasses; each ends the task.
    void handleError(uint64_t code, const std::string& description) override;
    void handleActionResponseError(uint64_t code, const std::string& description) override;
    void handleTimeout() override;
    void handleTaskInvalid() override;

    bool isRunning() const { return taskState_.load() != 0; }
    // Records the action about to go out and arms its response timer.
    void setNextAction(int action, const std::optional<std::string>& info);
    void clear();
    std::string taskTypeString() const;
    static std::string taskTypeString(int32_t type);
    std::string description() const override;

    uint64_t taskState() const { return taskState_.load(); }
    void setTaskState(uint64_t state) { taskState_.store(state); }
    void incrementTaskState() { ++taskState_; }
    bool isValid() const override { return isValid_.load(); }
    void setIsValid(bool valid) { isValid_.store(valid); }
    std::string lastActionSent() const;
    bool isTaskGotUnauthorizedError() const { return unauthorized_.load(); }
    void setIsTaskGotUnauthorizedError(bool v) { unauthorized_.store(v); }
    int32_t actionFailureCount() const { return actionFailureCount_.load(); }
    void setActionFailureCount(int32_t v) override { actionFailureCount_.store(v); }
    double actionResponseInterval() const;
    // True while a response timer is armed.
    bool hasActionResponseTimer() const;

protected:
    std::shared_ptr<OVLTaskManager> taskManager() const { return taskManager_.lock(); }
    // The renderer's main loop, where steps and timers run; null without a renderer.
    platform::RunLoop* mainLoop() const { return mainLoop_; }
    // Reports the end of this task to its manager.
    void finishTask();

    std::recursive_mutex taskLock_;  // run and clear

private:
    std::weak_ptr<OVLMediaRenderer> mediaRenderer_;  // referred to, not owned
    std::weak_ptr<OVLTaskManager> taskManager_;      // referred to, not owned
    platform::RunLoop* mainLoop_ = nullptr;
    std::atomic<uint64_t> taskState_{0};
    std::atomic<bool> isValid_{true};
    std::atomic<bool> areActionsSent_{false};
    std::atomic<bool> unauthorized_{false};
    std::atomic<int32_t> actionFailureCount_{0};
    mutable std::mutex timerMutex_;
    platform::TimerHandle actionResponseTimer_;
    double actionResponseInterval_ = 0;
    std::string lastActionSent_;
};

}  // namespace orv
