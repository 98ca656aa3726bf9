#pragma once

#include <functional>
#include <memory>

#include "app/engine/MirroringEngineState.h"

namespace orv {

class OrvanelleDelegate;

// What the receiver manager needs of the mirroring engine: the SDK delegate it starts the
// SDK with, and stopping a session whose receiver is gone. Without one the manager starts
// the SDK with no delegate and has no session to stop.
class DMRMirroringEngine {
public:
    virtual ~DMRMirroringEngine() = default;
    virtual MirroringEngineState currentState() const = 0;
    virtual void stopMirroringWithCompletionBlock(std::function<void()> completion) = 0;
    virtual std::shared_ptr<OrvanelleDelegate> sdkDelegate() = 0;
};

}  // namespace orv
