/*
 * Turns each callback from the UPnP media controller into one text line and lets a test wait for
 * those lines in order. Every result and error override goes through add, which appends under
 * `mutex_` and wakes any waiter. next hands the lines out one at a time with the `taken_` cursor,
 * while calls returns all of them, whether or not next has taken them. Validity and the failure
 * count are plain state the controller can read and the test can set.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Renderer/OVLUPnPTaskCallbacks.h"
#include "fakes/WaitUntil.h"

namespace orv::fakes {

// A renderer task that records what the UPnP media controller tells it, one line per
// call, and lets the test wait for the next one.
class RecordingUPnPTask final : public OVLUPnPTaskCallbacks {
public:
    explicit RecordingUPnPTask(int type = 2, std::shared_ptr<OVLMediaRenderer> renderer = nullptr)
        : type_(type), renderer_(std::move(renderer)) {}

    int taskType() const override { return type_; }
    // isValid takes `mutex_`, so description must not be called while that mutex is held.
    std::string description() const override { return isValid() ? "<RecordingUPnPTask: valid>" : "<RecordingUPnPTask: INVALID>"; }
    bool isValid() const override {
        std::lock_guard lock(mutex_);
        return valid_;
    }
    void setValid(bool valid) {
        std::lock_guard lock(mutex_);
        valid_ = valid;
    }
    void setActionFailureCount(int32_t count) override {
        std::lock_guard lock(mutex_);
        failureCount_ = count;
    }
    int32_t actionFailureCount() const {
        std::lock_guard lock(mutex_);
        return failureCount_;
    }
    std::shared_ptr<OVLMediaRenderer> mediaRenderer() const override { return renderer_; }

    void onSetAVTransportURIResult() override { add("onSetAVTransportURIResult"); }
    void onPlayResult() override { add("onPlayResult"); }
    void onStopResult() override { add("onStopResult"); }
    void onPauseResult() override { add("onPauseResult"); }
    void onSeekResult() override { add("onSeekResult"); }
    void onGetCurrentTransportActionsResult() override { add("onGetCurrentTransportActionsResult"); }
    void onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t speed) override {
        add(fmt::format("onGetTransportInfoResult {} {} {}", state, status, speed));
    }
    void onGetPositionInfoResult(int64_t track, const std::string& uri, const std::string& metadata, double duration,
                                 double position) override {
        // Metadata is put in brackets so an empty value still shows: track 1, uri "u", metadata
        // "", duration 10.0 and position 2.5 give "onGetPositionInfoResult 1 u [] 10 2.5".
        add(fmt::format("onGetPositionInfoResult {} {} [{}] {} {}", track, uri, metadata, duration, position));
    }
    void onGetMediaInfoResultCurrentURI(const std::string& uri, const std::string& metadata) override {
        add(fmt::format("onGetMediaInfoResult {} [{}]", uri, metadata));
    }
    void onSetVolumeResult() override { add("onSetVolumeResult"); }
    void onSetMuteResult() override { add("onSetMuteResult"); }
    // Two decimals make a volume of 0.5 read "onGetVolumeResult 0.50".
    void onGetVolumeResult(float volume) override { add(fmt::format("onGetVolumeResult {:.2f}", volume)); }
    // fmt writes a bool as "true" or "false".
    void onGetMuteResult(bool mute) override { add(fmt::format("onGetMuteResult {}", mute)); }
    void handleError(uint64_t code, const std::string& description) override {
        add(fmt::format("handleError {} {}", code, description));
    }
    void handleActionResponseError(uint64_t code, const std::string& description) override {
        // Unlike handleError, the code is printed signed, so UINT64_MAX shows as -1.
        add(fmt::format("handleActionResponseError {} {}", static_cast<int64_t>(code), description));
    }
    void handleTimeout() override { add("handleTimeout"); }
    void handleTaskInvalid() override { add("handleTaskInvalid"); }

    // Waits in real time for the next call and returns it; empty after the time-out.
    std::string next(std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock lock(mutex_);
        // The predicate also covers lines added before the wait began and spurious wake-ups; on a
        // time-out `taken_` does not move, so a later call still gets that line.
        if (!wake_.wait_for(lock, timeout, [&] { return taken_ < calls_.size(); })) return {};
        // Advancing `taken_` under the lock keeps two waiters from taking the same line.
        return calls_[taken_++];
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        // The notify comes after the lock is released, so a woken waiter does not block straight
        // away on `mutex_`.
        wake_.notify_all();
    }

    const int type_;
    const std::shared_ptr<OVLMediaRenderer> renderer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool valid_ = true;
    int32_t failureCount_ = 7;
    std::vector<std::string> calls_;
    size_t taken_ = 0;
};

}  // namespace orv::fakes
