#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "fakes/CallLog.h"

namespace orv::fakes {

// Records the tasks queued; a second mute toggle removes a queued one, as the real queue does.
class FakeTaskManager final : public OVLTaskManager {
public:
    void addToggleMuteTask() override {
        std::lock_guard lock(mutex_);
        muteToggleQueued_ = !muteToggleQueued_;
        log_.add("addToggleMuteTask");
    }
    void addChangeVolumeTask(float volume) override {
        log_.add("addChangeVolumeTask " + std::to_string(volume));
    }

    bool muteToggleQueued() const {
        std::lock_guard lock(mutex_);
        return muteToggleQueued_;
    }
    std::vector<std::string> calls() const { return log_.calls(); }

private:
    mutable std::mutex mutex_;
    bool muteToggleQueued_ = false;
    CallLog log_;
};

}  // namespace orv::fakes
