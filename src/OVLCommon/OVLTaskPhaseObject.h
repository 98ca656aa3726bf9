#pragma once

#include <cstdint>

namespace orv {

// A task phase boxed for a hop to another thread.
class OVLTaskPhaseObject {
public:
    explicit OVLTaskPhaseObject(int32_t phase) : phase_(phase) {}
    static OVLTaskPhaseObject initWithTaskPhase(int32_t phase) { return OVLTaskPhaseObject(phase); }
    int32_t getTaskPhase() const { return phase_; }

private:
    int32_t phase_;
};

}  // namespace orv
