#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "OVLDLNA/Registry/OVLMediaController.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Renderer/OVLMediaRenderer.h"
#include "OVLDLNA/Registry/OVLUPnPService.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLPlayerCapabilitiesCache.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"
#include "fakes/FakeUPnPEngine.h"
#include "fakes/WaitUntil.h"
#include "platform/NotificationCenter.h"

namespace orv::fakes {

// The SDK's UPnP side as the service manager builds it, with a registry of the test's own that
// makes real renderers, searching only on the given address (a gmediarender peer's end of its
// veth pair), also the facade's. No repeated searches: the test searches.
// Real time passes for the renderer; the main loop follows it in small steps.
class UPnPRendererRegistry {
public:
    // `adjust` may switch families on in the registry's services, `adjustService` hand the
    // discovery's finds to a family.
    UPnPRendererRegistry(platform::ManualRunLoop& mainLoop, const std::string& interfaceAddress,
                         const std::function<void(OVLMediaControllerWrapper::Services&)>& adjust = {},
                         const std::function<void(OVLUPnPService::Config&)>& adjustService = {})
        : mainLoop_(mainLoop) {
        net_.start();
        OVLUPnPService::Config config;
        config.networkLoop = &net_;
        config.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
        config.controlPoint.ssdp.interfaceAddress = interfaceAddress;
        config.mediaControllerHooks.mainLoop = &mainLoop;
        config.mediaControllerHooks.registry = [this] { return registry; };
        config.timerLoop = &idle_;
        if (adjustService) adjustService(config);
        service = std::make_unique<OVLUPnPService>(std::move(config));
        OVLMediaControllerWrapper::Services s;
        std::weak_ptr<OVLMediaController> controller = service->mediaController();
        renderers.registry = [this] { return registry; };
        renderers.capabilities = OVLRendererCapabilitiesManager::create({});
        renderers.center = &platform::NotificationCenter::defaultCenter();
        renderers.gateway = std::make_shared<OVLNotifications>(mainLoop, *renderers.center);
        s.gateway = renderers.gateway;
        s.playerCapabilities = std::make_shared<OVLPlayerCapabilitiesCache>(renderers.capabilities);
        renderers.mainLoop = &mainLoop;
        s.mainLoop = &mainLoop;
        s.makeRenderer = [this, controller](const std::shared_ptr<OVLRendererDevice>& device,
                                            std::shared_ptr<UPnPDeviceData> data) {
            return OVLMediaRenderer::initWithRendererDevice(device, controller.lock(), std::move(data), renderers);
        };
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        if (adjust) adjust(s);
        registry = OVLMediaControllerWrapper::create(service->mediaController(), s);
        auto engine = std::make_shared<FakeUPnPEngine>();
        engine->find = [controller](const std::string& uuid) -> std::shared_ptr<UPnPDeviceData> {
            auto c = controller.lock();
            return c ? c->FindDeviceData(uuid) : nullptr;
        };
        registry->attachUPnPEngine(engine);
        service->Start();
    }
    // The renderers, which live on the main loop, go before the service and its network thread.
    ~UPnPRendererRegistry() {
        if (registry) registry->unsetCurrentDevice(false);
        mainLoop_.runUntilIdle();
        service.reset();
        net_.stop();
        mainLoop_.runUntilIdle();
        registry.reset();
    }
    UPnPRendererRegistry(const UPnPRendererRegistry&) = delete;
    UPnPRendererRegistry& operator=(const UPnPRendererRegistry&) = delete;

    // Searches until the renderer with `uuid` is in the registry: its record, or null.
    std::shared_ptr<OVLRendererDevice> discover(const std::string& uuid) {
        std::shared_ptr<OVLRendererDevice> found;
        searchUntil([&] { service->Search(); },
                    [&] {
                        mainLoop_.runUntilIdle();
                        for (const auto& d : registry->rendererDevices())
                            if (d->uuid() == uuid) found = d;
                        return found != nullptr || (peerRunning && !peerRunning());
                    });
        return found;
    }

    // Moves the main loop on with real time, never ahead of it (the renderer's own timers run
    // in real time), until `done` or `limit`, or until `peerRunning` says the renderer is gone.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
        bool met = false;
        followRealTimeUntil(
            [&](std::chrono::milliseconds step) {
                if (step.count() > 0) mainLoop_.advance(step);
                mainLoop_.runUntilIdle();
            },
            [&] { return (met = done()) || (peerRunning && !peerRunning()); }, limit);
        return met;
    }

    // Whether the renderer process the test drives still runs: no wait outlasts it.
    std::function<bool()> peerRunning;

    std::unique_ptr<OVLUPnPService> service;
    std::shared_ptr<OVLMediaControllerWrapper> registry;
    // What each renderer the registry makes is handed (its registry is this one); a test
    // fills in the rest before the renderers come.
    OVLMediaRenderer::Services renderers;

private:
    platform::ManualRunLoop& mainLoop_;
    platform::AsioRunLoop net_{"test-upnp-net"};
    platform::ManualRunLoop idle_;
};

}  // namespace orv::fakes
