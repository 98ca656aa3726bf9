#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "OVLDLNA/OVLTaskManager.h"

namespace orv::fakes {

// Records the tasks queued; a second mute toggle removes a queued one, as the real queue does.
class FakeTaskManager final : public OVLTaskManager {
public:
    void addToggleMuteTask() override {
        std::lock_guard lock(mutex_);
        muteToggleQueued_ = !muteToggleQueued_;
        calls_.push_back("addToggleMuteTask");
    }
    void addChangeVolumeTask(float volume) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("addChangeVolumeTask " + std::to_string(volume));
    }

    bool muteToggleQueued() const {
        std::lock_guard lock(mutex_);
        return muteToggleQueued_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    bool muteToggleQueued_ = false;
    std::vector<std::string> calls_;
};

}  // namespace orv::fakes
