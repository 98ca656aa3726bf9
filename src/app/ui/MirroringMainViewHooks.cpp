#include "app/ui/MirroringMainViewHooks.h"

#include "app/engine/MirroringEngine.h"

namespace orv {

MirroringMainViewHooks::MirroringMainViewHooks(std::shared_ptr<MirroringEngine> engine)
    : engine_(std::move(engine)) {}

bool MirroringMainViewHooks::isMirroringEngineIdle() { return !engine_ || engine_->isIdle(); }

void MirroringMainViewHooks::stopMirroringWithCompletionBlock(Completion completion) {
    if (!engine_) {
        if (completion) completion();
        return;
    }
    engine_->stopMirroringWithCompletionBlock(std::move(completion));
}

}  // namespace orv
