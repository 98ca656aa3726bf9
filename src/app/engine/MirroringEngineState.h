#pragma once

#include <cstdint>

namespace orv {

// The mirroring engine's observable `currentState`.
enum class MirroringEngineState : int32_t {
    Idle = 1,
    Starting = 2,
    Mirroring = 3,
    Stopping = 4,
};

}  // namespace orv
