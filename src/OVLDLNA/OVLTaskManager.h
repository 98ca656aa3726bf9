#pragma once

namespace orv {

// The command queue of one renderer, as far as the SDK's facade drives it directly.
class OVLTaskManager {
public:
    virtual ~OVLTaskManager() = default;
    // Queues a mute toggle, or removes one that is still queued.
    virtual void addToggleMuteTask() = 0;
    virtual void addChangeVolumeTask(float volume) = 0;  // 0 to 1
};

}  // namespace orv
