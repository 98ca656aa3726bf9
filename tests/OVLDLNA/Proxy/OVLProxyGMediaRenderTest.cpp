#include <gtest/gtest.h>
#include <fmt/format.h>

#include <functional>
#include <sstream>
#include <thread>

#include "OVLDLNA/OVLMediaControllerWrapper.h"
#include "OVLDLNA/OVLMediaRenderer.h"
#include "OVLDLNA/OVLPlaybackTask.h"
#include "OVLDLNA/OVLRendererDeviceState.h"
#include "OVLDLNA/OVLTaskManager.h"
#include "OVLDLNA/OVLUPnPService.h"
#include "OVLDLNA/Proxy/OVLProxyServiceImpl.h"
#include "OVLModel/OVLMediaItem.h"
#include "OVLModel/OVLRendererDevice.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/LogCapture.h"
#include "fakes/TestMediaOrigin.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Twenty seconds of 8 kHz mono silence.
std::string silenceWAV() {
    const uint32_t rate = 8000, dataBytes = rate * 2 * 20;
    std::ostringstream out;
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + dataBytes);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out << "data";
    u32(dataBytes);
    out << std::string(dataBytes, '\0');
    return out.str();
}

// gmediarender in its namespace plays remote media from a test origin on 127.0.0.1 through
// the real playback task: the redirect in front of the media is followed, and the renderer,
// marked as needing the relay, fetches it from the relay on this host's end of its veth pair.
TEST(OVLProxyWithGMediaRender, RendererPlaysAndSeeksThroughTheRelay) {
    std::string whyNot;
    auto peer = fakes::GMediaRenderInNamespace::start(whyNot);
    if (!peer) ORV_PEER_UNAVAILABLE(whyNot);
    platform::ManualRunLoop main;
    platform::ManualRunLoop idle;
    platform::AsioRunLoop net{"relay-renderer-net"};
    platform::RunLoop::setMain(&main);
    net.start();
    auto registry = std::make_shared<fakes::FakeMediaControllerWrapper>();
    OVLMediaControllerWrapper::setDefaultWrapperProvider([registry] { return registry; });
    OVLPlaybackTask::installAsPlaybackTaskFactory();

    OVLUPnPService::Config upnp;
    upnp.networkLoop = &net;
    upnp.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
    upnp.controlPoint.ssdp.interfaceAddress = peer->hostAddress();
    upnp.mediaControllerHooks.mainLoop = &main;
    upnp.timerLoop = &idle;
    auto service = std::make_unique<OVLUPnPService>(std::move(upnp));
    service->Start();

    fakes::TestMediaOrigin origin;
    origin.serve("/remote/silence.wav", {.body = silenceWAV(), .contentType = "audio/wav"});
    origin.serve("/short/link", {.redirectStatus = 302, .location = "/remote/silence.wav"});
    OVLProxyServiceConfig config;
    config.ioContext = &net.ioContext();
    config.timerLoop = &idle;
    config.firstPort = 0;
    config.lastPort = 0;
    config.listenAddress = peer->hostAddress();
    config.wifiIPAddress = [address = peer->hostAddress()] { return std::optional<std::string>(address); };
    config.http = std::make_shared<platform::CurlHttpClient>();
    auto relay = OVLProxyServiceImpl::create(config);
    ASSERT_TRUE(relay->start());
    OVLPlaybackTask::Services tasks;
    tasks.proxyService = [relay]() -> std::shared_ptr<OVLProxyService> { return relay; };
    OVLPlaybackTask::setServices(std::move(tasks));

    auto pumpUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 600; ++i) {
            main.advance(50ms);
            main.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    std::shared_ptr<UPnPDeviceData> deviceData;
    for (int attempt = 0; attempt < 30 && !deviceData; ++attempt) {
        service->Search();
        for (int i = 0; i < 10 && !deviceData; ++i) {
            deviceData = service->mediaController()->FindDeviceData(peer->uuid());
            if (!deviceData) std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(deviceData) << "the renderer did not answer our searches";
    main.runUntilIdle();
    std::shared_ptr<OVLRendererDevice> device;
    for (const auto& d : registry->rendererDevices())
        if (d->uuid() == peer->uuid()) device = d;
    ASSERT_TRUE(device);
    auto renderer = OVLMediaRenderer::initWithRendererDevice(device, service->mediaController(), deviceData);
    registry->setCurrentMediaRenderer(renderer);
    renderer->initRenderer(false);
    ASSERT_TRUE(pumpUntil([&] { return !renderer->initializing() && renderer->taskManager()->taskQueue().empty(); }));

    device->setNeedsProxy(true);
    fakes::LogCapture log;
    auto item = OVLMediaItem::initWithUri(origin.url("/short/link"), "Silence", 20);
    item->setFilename(std::string("silence.wav"));
    item->setMediaType(OVLMediaType::Audio);
    renderer->addPlaybackTask(item, 1, nullptr);
    auto state = renderer->state();
    ASSERT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Playing; }));
    ASSERT_TRUE(pumpUntil([&] { return state->trackPosition() >= 1; })) << "position does not advance";
    EXPECT_TRUE(log.contains("[OVLProxyService] new proxy connection from: " + peer->peerAddress()));
    EXPECT_EQ(state->trackURI().rfind(fmt::format("http://{}:{}/proxy/", peer->hostAddress(), relay->portNumber()), 0),
              0u)
        << state->trackURI();
    ASSERT_FALSE(origin.requestsFor("/remote/silence.wav").empty());

    renderer->addSeekTask(12.0);
    EXPECT_TRUE(pumpUntil([&] { return state->trackPosition() >= 12; }));
    EXPECT_LT(state->trackPosition(), 20);
    // The renderer seeks by asking the relay for a range, which the origin then serves.
    bool ranged = false;
    for (const auto& r : origin.requestsFor("/remote/silence.wav"))
        ranged = ranged || (r.header("Range") && *r.header("Range") != "bytes=0-");
    EXPECT_TRUE(ranged);

    renderer->addStopTask();
    EXPECT_TRUE(pumpUntil([&] { return state->transportState() == OVLRendererTransportState::Stopped; }));
    relay->stop();
    renderer.reset();
    registry->setCurrentMediaRenderer(nullptr);
    service.reset();
    net.stop();
    main.runUntilIdle();
    OVLTaskManager::setPlaybackTaskFactory(nullptr);
    OVLPlaybackTask::setServices({});
    OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
    platform::RunLoop::setMain(nullptr);
}

}  // namespace
}  // namespace orv
