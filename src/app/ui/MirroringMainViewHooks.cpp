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

MirroringEngineState MirroringMainViewHooks::mirroringEngineState() {
    return engine_ ? engine_->currentState() : MirroringEngineState::Idle;
}

double MirroringMainViewHooks::mirroringDuration() { return engine_ ? engine_->mirroringDuration() : 0; }

std::shared_ptr<void> MirroringMainViewHooks::observeMirroringEngine(std::function<void()> onChange) {
    if (!engine_ || !onChange) return nullptr;
    struct Observation {
        platform::Observable<MirroringEngineState>::Subscription state;
        platform::Observable<double>::Subscription duration;
    };
    auto observation = std::make_shared<Observation>();
    observation->state = engine_->currentStateObservable().subscribe([onChange](const auto&) { onChange(); });
    observation->duration = engine_->mirroringDurationObservable().subscribe([onChange](double) { onChange(); });
    return observation;
}

}  // namespace orv
