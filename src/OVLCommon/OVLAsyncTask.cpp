/*
 * Runs a request to its end on the calling thread: proceed() sets the phase to requesting, calls
 * the request with the task, then turns a private TurnLoop until the phase reaches finished. Tasks
 * posted to runLoop() and timers scheduled on it run on that same thread while proceed() waits.
 * finishWithData() passes the data through the response invocation, stores the result and sets the
 * finished phase, which wakes the loop. proceed() then hands the stored result to the delegate if
 * it still exists. The created, requesting and finished phases also stop or start the network
 * activity.
 */
#include "OVLCommon/OVLAsyncTask.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "OVLCommon/OVLCore.h"
#include "platform/Clock.h"

namespace orv {

// The loop proceed() turns on its caller's thread, in place of that thread's run loop.
class OVLAsyncTask::TurnLoop final : public platform::RunLoop {
public:
    void post(Task task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // Notified after the lock is released; runOnce checks the queue under the lock before
        // waiting, so a task posted earlier is not missed.
        wake_.notify_all();
    }
    // True only on the thread proceed() registered; once proceed() clears the owner, no thread
    // matches.
    bool isCurrent() const override {
        std::lock_guard lock(mutex_);
        return owner_ == std::this_thread::get_id();
    }
    platform::Clock& clock() override { return platform::Clock::system(); }

    void setOwner(std::thread::id owner) {
        std::lock_guard lock(mutex_);
        owner_ = owner;
    }
    // An empty task makes a waiting runOnce return, so proceed() reads the phase again.
    void wake() { post([] {}); }

    // Waits for one posted task or due timer and runs it.
    void runOnce() {
        Task task;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                // Posted tasks run before any due timer.
                if (!tasks_.empty()) {
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                    break;
                }
                if (!timers_.empty()) {
                    const auto now = clock().now();
                    auto first = timers_.begin();
                    if (first->first <= now) {
                        task = std::move(first->second);
                        timers_.erase(first);
                        break;
                    }
                    // Waits until the earliest timer is due or something is posted, then checks
                    // again; a spurious wake only repeats the check.
                    wake_.wait_for(lock, first->first - now);
                } else {
                    wake_.wait(lock);
                }
            }
        }
        CurrentGuard current(this);
        task();
    }

protected:
    Release scheduleAt(time_point when, Task task) override {
        {
            std::lock_guard lock(mutex_);
            // The multimap keeps timers ordered by due time, so begin() is the earliest, and equal
            // times run in insertion order.
            timers_.emplace(when, std::move(task));
        }
        wake_.notify_all();
        // A cancelled timer is skipped when due; this loop lives only as long as its task.
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::multimap<time_point, Task> timers_;
    std::thread::id owner_;
};

OVLAsyncTask::OVLAsyncTask() : loop_(std::make_shared<TurnLoop>()) {}

OVLAsyncTask::~OVLAsyncTask() = default;

std::shared_ptr<OVLAsyncTask> OVLAsyncTask::init() { return initWithDelegate({}); }

std::shared_ptr<OVLAsyncTask> OVLAsyncTask::initWithDelegate(std::weak_ptr<OVLAsyncTaskDelegate> delegate) {
    std::shared_ptr<OVLAsyncTask> task(new OVLAsyncTask());
    task->delegate_ = std::move(delegate);
    return task;
}

std::shared_ptr<OVLAsyncTask> OVLAsyncTask::initWithRequesteMethodInvocation(RequestInvocation request,
                                                                            ResponseInvocation response) {
    auto task = initWithRequesteMethodInvocation(std::move(request));
    task->setResponseMethodInvocation(std::move(response));
    return task;
}

std::shared_ptr<OVLAsyncTask> OVLAsyncTask::initWithRequesteMethodInvocation(RequestInvocation request) {
    std::shared_ptr<OVLAsyncTask> task(new OVLAsyncTask());
    task->setRequestMethodInvocation(std::move(request));
    return task;
}

void OVLAsyncTask::setRequestMethodInvocation(RequestInvocation request) {
    std::lock_guard lock(mutex_);
    requestMethodInvocation_ = std::move(request);
}

void OVLAsyncTask::setResponseMethodInvocation(ResponseInvocation response) {
    std::lock_guard lock(mutex_);
    responseMethodInvocation_ = std::move(response);
}

void OVLAsyncTask::setDelegate(std::weak_ptr<OVLAsyncTaskDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void OVLAsyncTask::setNetworkActivity(std::shared_ptr<OVLCore> activity) {
    std::lock_guard lock(mutex_);
    networkActivity_ = std::move(activity);
}

void OVLAsyncTask::setTaskPhase(int32_t phase) {
    // Stored before the activity is told, and no lock is held while calling out.
    taskPhase_ = phase;
    std::shared_ptr<OVLCore> activity;
    {
        std::lock_guard lock(mutex_);
        activity = networkActivity_;
    }
    // Created and finished both stop the activity, requesting starts it, and any other phase
    // leaves it alone.
    if (activity && (phase == kPhaseCreated || phase == kPhaseFinished))
        activity->didStopNetworkActivity();
    else if (activity && phase == kPhaseRequesting)
        activity->didStartNetworkActivity();
    // A waiting proceed() looks at the phase again.
    loop_->wake();
}

void OVLAsyncTask::setTaskPhase(int32_t phase, platform::RunLoop& thread) {
    // The shared_from_this capture keeps the task alive until the posted phase change runs on that
    // loop.
    thread.post([self = shared_from_this(), box = OVLTaskPhaseObject::initWithTaskPhase(phase)] {
        self->setTaskPhaseObject(box);
    });
}

void OVLAsyncTask::setTaskPhaseObject(const OVLTaskPhaseObject& phaseObject) {
    setTaskPhase(phaseObject.getTaskPhase());
}

platform::RunLoop& OVLAsyncTask::runLoop() { return *loop_; }

std::any OVLAsyncTask::getResult() const {
    std::lock_guard lock(mutex_);
    return result_;
}

void OVLAsyncTask::finishWithData(std::optional<platform::Bytes> data) {
    ResponseInvocation response;
    {
        std::lock_guard lock(mutex_);
        response = responseMethodInvocation_;
    }
    // The response runs outside the lock; with no response the result is an empty std::any.
    std::any result = response ? response(std::move(data)) : std::any{};
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    // The phase is set last, so proceed() finds the result already stored when it leaves its loop.
    setTaskPhase(kPhaseFinished);
}

void OVLAsyncTask::proceed() {
    // Keeps the task alive even if the request drops every other reference to it.
    auto keepAlive = shared_from_this();
    loop_->setOwner(std::this_thread::get_id());
    while (taskPhase_.load() < kPhaseFinished) {
        if (taskPhase_.load() == kPhaseCreated) {
            // Requesting before the request runs: a request that finishes at once must not
            // have its phase 2 overwritten, or this loop would wait for ever.
            setTaskPhase(kPhaseRequesting);
            RequestInvocation request;
            {
                std::lock_guard lock(mutex_);
                request = requestMethodInvocation_;
            }
            // A request that calls finishWithData at once leaves the phase finished, so the loop
            // ends without waiting.
            if (request) request(*this);
            continue;
        }
        // Blocks until one posted task or due timer runs; because setTaskPhase posts a wake-up, a
        // phase change made on another thread also returns here.
        loop_->runOnce();
    }
    loop_->setOwner({});
    std::shared_ptr<OVLAsyncTaskDelegate> delegate;
    std::any result;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
        result = result_;
    }
    // Called outside the lock, on proceed()'s thread, after the phase has reached finished.
    if (delegate) delegate->asyncTaskDidReceiveResponse(*this, result);
}

}  // namespace orv
