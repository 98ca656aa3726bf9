#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "OVLCommon/OVLTaskPhaseObject.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"

namespace orv {

class OVLAsyncTask;
class OVLCore;

class OVLAsyncTaskDelegate {
public:
    virtual ~OVLAsyncTaskDelegate() = default;
    virtual void asyncTaskDidReceiveResponse(OVLAsyncTask& task, const std::any& response) = 0;
};

// Turns an asynchronous request into a call that waits for its answer: proceed() invokes
// the request, turns the task's loop on the calling thread until the request reports
// completion (phase 2), then hands the result to the delegate. Call-backs meant for the
// waiting thread are posted to runLoop(). The phase drives the SDK's network-activity count.
class OVLAsyncTask : public std::enable_shared_from_this<OVLAsyncTask> {
public:
    static constexpr int32_t kPhaseCreated = 0;
    static constexpr int32_t kPhaseRequesting = 1;
    static constexpr int32_t kPhaseFinished = 2;

    // Starts the request. It is handed the task it serves, which takes the place of the
    // request method's last argument.
    using RequestInvocation = std::function<void(OVLAsyncTask& task)>;
    // Turns the collected data (none after a failure) into the result.
    using ResponseInvocation = std::function<std::any(std::optional<platform::Bytes> data)>;

    static std::shared_ptr<OVLAsyncTask> init();
    static std::shared_ptr<OVLAsyncTask> initWithDelegate(std::weak_ptr<OVLAsyncTaskDelegate> delegate);
    static std::shared_ptr<OVLAsyncTask> initWithRequesteMethodInvocation(RequestInvocation request,
                                                                          ResponseInvocation response);
    static std::shared_ptr<OVLAsyncTask> initWithRequesteMethodInvocation(RequestInvocation request);

    // A task whose request calls target->request(arguments..., task) and whose response
    // calls target->response(data). The target is not retained: once it is gone both calls
    // do nothing (the response then answers an empty result).
    template <class Target, class... Params, class... Args>
    static std::shared_ptr<OVLAsyncTask> TaskWithRequestSelector(void (Target::*request)(Params...),
                                                                 std::any (Target::*response)(std::optional<platform::Bytes>),
                                                                 const std::shared_ptr<Target>& target, Args... arguments) {
        return makeTask<OVLAsyncTask>(request, response, target, std::move(arguments)...);
    }
    template <class Target, class... Params, class... Args>
    static std::shared_ptr<OVLAsyncTask> TaskWithRequestSelector(void (Target::*request)(Params...),
                                                                 const std::shared_ptr<Target>& target, Args... arguments) {
        return makeTask<OVLAsyncTask>(request, nullptr, target, std::move(arguments)...);
    }

    virtual ~OVLAsyncTask();
    OVLAsyncTask(const OVLAsyncTask&) = delete;
    OVLAsyncTask& operator=(const OVLAsyncTask&) = delete;

    void setRequestMethodInvocation(RequestInvocation request);
    void setResponseMethodInvocation(ResponseInvocation response);
    void setDelegate(std::weak_ptr<OVLAsyncTaskDelegate> delegate);
    // What the phase counts as network activity on; without one nothing is counted.
    void setNetworkActivity(std::shared_ptr<OVLCore> activity);

    int32_t taskPhase() const { return taskPhase_.load(); }
    // 1 counts as network activity started, 0 and 2 as stopped; other values only store.
    void setTaskPhase(int32_t phase);
    // Sets the phase on `thread` (not waiting); runLoop() is the thread proceed() waits on.
    void setTaskPhase(int32_t phase, platform::RunLoop& thread);
    void setTaskPhaseObject(const OVLTaskPhaseObject& phaseObject);

    // Blocks the calling thread, turning runLoop(), until the phase reaches 2.
    void proceed();
    // Does nothing: a task is used once.
    void reset() {}
    std::any getResult() const;

    platform::RunLoop& runLoop();

protected:
    OVLAsyncTask();
    // Runs the response invocation on `data` and keeps its answer as the result.
    void finishWithData(std::optional<platform::Bytes> data);

    template <class TaskClass, class Target, class... Params, class... Args>
    static std::shared_ptr<TaskClass> makeTask(void (Target::*request)(Params...),
                                               std::any (Target::*response)(std::optional<platform::Bytes>),
                                               const std::shared_ptr<Target>& target, Args... arguments) {
        std::shared_ptr<TaskClass> task(new TaskClass());
        std::weak_ptr<Target> weakTarget = target;
        task->setRequestMethodInvocation([weakTarget, request, arguments...](OVLAsyncTask& t) mutable {
            if (auto strong = weakTarget.lock()) ((*strong).*request)(arguments..., static_cast<TaskClass&>(t));
        });
        if (response) {
            task->setResponseMethodInvocation([weakTarget, response](std::optional<platform::Bytes> data) -> std::any {
                if (auto strong = weakTarget.lock()) return ((*strong).*response)(std::move(data));
                return {};
            });
        }
        return task;
    }

private:
    class TurnLoop;

    mutable std::mutex mutex_;
    RequestInvocation requestMethodInvocation_;
    ResponseInvocation responseMethodInvocation_;
    std::any result_;
    std::weak_ptr<OVLAsyncTaskDelegate> delegate_;
    std::shared_ptr<OVLCore> networkActivity_;
    std::atomic<int32_t> taskPhase_{kPhaseCreated};
    std::shared_ptr<TurnLoop> loop_;
};

}  // namespace orv
