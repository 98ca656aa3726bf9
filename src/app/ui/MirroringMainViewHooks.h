#pragma once

#include <memory>

#include "app/ui/MainViewHooks.h"

namespace orv {

class MirroringEngine;

// The main view's mirroring questions answered by the mirroring engine.
class MirroringMainViewHooks final : public MainViewHooks {
public:
    explicit MirroringMainViewHooks(std::shared_ptr<MirroringEngine> engine);

    bool isMirroringEngineIdle() override;
    void stopMirroringWithCompletionBlock(Completion completion) override;
    MirroringEngineState mirroringEngineState() override;
    double mirroringDuration() override;
    std::shared_ptr<void> observeMirroringEngine(std::function<void()> onChange) override;

private:
    std::shared_ptr<MirroringEngine> engine_;
};

}  // namespace orv
