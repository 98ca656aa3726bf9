#pragma once

#include <memory>

#include "app/engine/AppDelegateHooks.h"
#include "platform/HttpClient.h"

namespace orv {

// The launch and termination steps of the running application, on the real pipeline
// classes (tests hand the delegate hooks of their own).
class ApplicationHooks final : public AppDelegateHooks {
public:
    explicit ApplicationHooks(std::shared_ptr<platform::HttpClient> httpClient);

    void startMirroringEngine() override;
    void startAudioDriverManager() override;
    void stopStreamGeneration() override;

private:
    std::shared_ptr<platform::HttpClient> httpClient_;
};

}  // namespace orv
