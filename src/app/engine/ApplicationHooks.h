#pragma once

#include <memory>

#include "app/engine/AppDelegateHooks.h"
#include "platform/HttpClient.h"

namespace orv {

class MirroringEngine;

// The launch and termination steps of the running application, on the real pipeline
// classes (tests hand the delegate hooks of their own).
class ApplicationHooks final : public AppDelegateHooks {
public:
    ApplicationHooks(std::shared_ptr<platform::HttpClient> httpClient, std::shared_ptr<MirroringEngine> engine);

    void startMirroringEngine() override;
    void startAudioDriverManager() override;
    void stopStreamGeneration() override;

private:
    std::shared_ptr<platform::HttpClient> httpClient_;
    std::shared_ptr<MirroringEngine> engine_;
};

}  // namespace orv
