#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OVLDLNA/Renderer/OVLPlaybackTask.h"
#include "OVLDLNA/Renderer/OVLTaskManager.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/UPnPRendererRegistry.h"
#include "platform/ManualRunLoop.h"
#include "platform/RunLoop.h"

namespace orv::fakes {

// The SDK's play path as its root wires it, for end-to-end tests against a renderer whose
// host end is `hostAddress`: `main` as the main loop, the capabilities database from the
// built-in list, our HTTP server on that address (started by the test, which may first give
// it a delegate), the playback task with the server's URL and token (`tasks`), and a UPnP registry
// searching there. Everything it installs is taken back when it goes, in the fixture, also
// after a failed assertion.
class PlayPathRig {
public:
    // `adjust` and `adjustService` as the UPnP registry takes them.
    PlayPathRig(platform::ManualRunLoop& main, const std::string& hostAddress,
                const std::function<void(OVLMediaControllerWrapper::Services&)>& adjust = {},
                const std::function<void(OVLUPnPService::Config&)>& adjustService = {})
        : main_(main) {
        capabilities->setDevicesListFromData(OVLEmbeddedCapabilitiesData());
        http.config.listenAddress = hostAddress;
        http.config.wifiIPAddress = [hostAddress] { return std::optional<std::string>(hostAddress); };
        tasks.hlsClient = http.hlsClient;
        tasks.http = http.http;
        tasks.httpServerURL = [this] { return http.server ? http.server->serverURL() : std::string(); };
        tasks.liveStreamToken = [this] { return http.server ? http.server->liveStreamToken() : std::string(); };
        upnp = std::make_unique<UPnPRendererRegistry>(main_, hostAddress, adjust, adjustService);
        upnp->renderers.capabilities = capabilities;
        // Made with the services as they are when the task is asked for.
        upnp->renderers.makePlaybackTask = [this](const std::shared_ptr<OVLMediaRenderer>& renderer,
                                                  const std::shared_ptr<const OVLPlaybackOptions>& options,
                                                  const std::shared_ptr<OVLMediaItem>& item, uint32_t flags) {
            return OVLPlaybackTask::maker(tasks)(renderer, options, item, flags);
        };
    }
    ~PlayPathRig() {
        upnp.reset();
        http.hlsClient->closeContextWithID("");
        std::error_code ec;
        std::filesystem::remove_all(http.root, ec);
        if (http.server) http.server->stop();
        main_.runUntilIdle();
    }
    PlayPathRig(const PlayPathRig&) = delete;
    PlayPathRig& operator=(const PlayPathRig&) = delete;

    // Runs the main loop in small steps of real time until `done` holds.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) { return upnp->pumpUntil(done, limit); }

    std::shared_ptr<OVLRendererCapabilitiesManager> capabilities = OVLRendererCapabilitiesManager::create({});
    TestServer http;
    // The playback tasks' services: the server's playbacks, URL and token; a test may add to them.
    OVLPlaybackTask::Services tasks;
    std::unique_ptr<UPnPRendererRegistry> upnp;

private:
    platform::ManualRunLoop& main_;
};

}  // namespace orv::fakes
