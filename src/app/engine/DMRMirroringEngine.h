#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    // The mirrored picture's height / width as text, which receiver apps are told; empty
    // before a session has shown its first frame.
    virtual std::optional<std::string> streamAspectRatio() const { return std::nullopt; }
};

}  // namespace orv
