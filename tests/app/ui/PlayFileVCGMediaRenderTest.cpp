#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "OVLCommon/OVLNetworking.h"
#include "OVLDLNA/OVLMediaController.h"
#include "OVLDLNA/OVLMediaControllerWrapper.h"
#include "OVLDLNA/OVLMediaRenderer.h"
#include "OVLDLNA/OVLPlaybackTask.h"
#include "OVLDLNA/OVLRendererDeviceState.h"
#include "OVLDLNA/OVLTaskManager.h"
#include "OVLDLNA/OVLUPnPService.h"
#include "OVLDLNA/UPnP/UPnPDeviceData.h"
#include "OVLModel/OVLBuiltInCapabilities.h"
#include "OVLModel/OVLRendererCapabilitiesManager.h"
#include "OVLModel/OVLRendererDevice.h"
#include "OVLSDK/OVLMoviePlayerObserver.h"
#include "OVLSDK/OVLServiceManager.h"
#include "OVLSDK/OrvanellePrivate.h"
#include "OVLSDK/Orvanelle_DevicesAndMedia.h"
#include "app/ui/PlayFileVC.h"
#include "app/ui/SDKPlayFileServices.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/HTTPTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/QtTestApplication.h"
#include "fakes/TestReceiverManager.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The file tab, driven as a person would, plays an MKV on gmediarender in a network namespace:
// the application's converter copies it into MP4 in the media folder, the SDK facade hands it
// to the registry, the playback task tells the renderer, and the renderer fetches the copy from
// our HTTP server on the host end of its veth pair. Pause, seek and stop go the same way.
class PlayFileVCWithGMediaRender : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::qtTestApplication();
        std::string whyNot;
        peer_ = fakes::GMediaRenderInNamespace::start(whyNot);
        if (!peer_) ORV_PEER_UNAVAILABLE(whyNot);
        platform::RunLoop::setMain(&main_);
        // The SDK's singletons install their own registry when first made, and a registry
        // drops its renderers when the network first appears: both happen before ours exists.
        OrvanellePrivate::sharedInstance();
        OVLServiceManager::defaultManager();
        OVLNetworking::instance().wifiIPAddress();
        main_.runUntilIdle();
        net_.start();
        OVLRendererCapabilitiesManager::defaultManager().setDevicesListFromData(OVLEmbeddedCapabilitiesData());

        http_ = std::make_unique<fakes::TestServer>();
        http_->config.listenAddress = peer_->hostAddress();
        http_->config.wifiIPAddress = [address = peer_->hostAddress()] { return std::optional<std::string>(address); };
        http_->start();
        OVLMoviePlayerObserver::setHTTPServerProvider(
            [server = http_->server]() -> std::shared_ptr<OVLHTTPServerInterface> { return server; });

        OVLPlaybackTask::Services tasks;
        tasks.httpServerURL = [this] { return http_->server->serverURL(); };
        tasks.liveStreamToken = [this] { return http_->server->liveStreamToken(); };
        OVLPlaybackTask::setServices(std::move(tasks));
        OVLPlaybackTask::installAsPlaybackTaskFactory();

        OVLUPnPService::Config config;
        config.networkLoop = &net_;
        config.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
        config.controlPoint.ssdp.interfaceAddress = peer_->hostAddress();
        config.mediaControllerHooks.mainLoop = &main_;
        config.timerLoop = &idle_;
        service_ = std::make_unique<OVLUPnPService>(std::move(config));

        OVLMediaControllerWrapper::Services s;
        std::weak_ptr<OVLMediaController> controller = service_->mediaController();
        s.makeRenderer = [controller](const std::shared_ptr<OVLRendererDevice>& device, std::shared_ptr<void> data) {
            return OVLMediaRenderer::initWithRendererDevice(device, controller.lock(),
                                                            std::static_pointer_cast<UPnPDeviceData>(data));
        };
        s.findDeviceData = [controller](const std::string& uuid) -> std::shared_ptr<void> {
            auto c = controller.lock();
            return c ? c->FindDeviceData(uuid) : nullptr;
        };
        s.isMediaRendererSupported = [](OVLRendererDevice&) { return true; };
        s.isMediaRendererSupportLimited = [] { return false; };
        s.hasLimitedSonyTVWorkaround = [](OVLRendererDevice&) { return false; };
        registry_ = OVLMediaControllerWrapper::create(service_->mediaController(), s);
        OVLMediaControllerWrapper::setDefaultWrapperProvider([registry = registry_] { return registry; });
        Orvanelle_DevicesAndMedia::resetForTesting();
        fakes::installTestReceiverManager(std::make_shared<fakes::FakeDevicesAndMedia>());
        service_->Start();
    }
    void TearDown() override {
        tab_.reset();
        if (registry_) registry_->unsetCurrentDevice(false);
        main_.runUntilIdle();
        service_.reset();
        net_.stop();
        if (http_) fs::remove_all(http_->root);
        OVLMoviePlayerObserver::setHTTPServerProvider(nullptr);
        http_.reset();
        main_.runUntilIdle();
        DMRManager::resetForTesting();
        Orvanelle_DevicesAndMedia::resetForTesting();
        registry_.reset();
        OVLTaskManager::setPlaybackTaskFactory(nullptr);
        OVLPlaybackTask::setServices({});
        OVLMediaControllerWrapper::setDefaultWrapperProvider(nullptr);
        OVLMoviePlayerObserver::resetForTesting();
        OrvanellePrivate::resetForTesting();
        OVLServiceManager::resetForTesting();
        OVLRendererCapabilitiesManager::resetForTesting();
        platform::RunLoop::setMain(nullptr);
        peer_.reset();
    }

    std::shared_ptr<OVLRendererDevice> discover() {
        for (int attempt = 0; attempt < 30; ++attempt) {
            service_->Search();
            for (int i = 0; i < 10; ++i) {
                main_.runUntilIdle();
                for (const auto& d : registry_->rendererDevices())
                    if (d->uuid() == peer_->uuid()) return d;
                std::this_thread::sleep_for(100ms);
            }
        }
        return nullptr;
    }

    // The main loop follows real time in small steps while the renderer and the copy work.
    bool pumpUntil(const std::function<bool()>& done, int steps = 600) {
        for (int i = 0; i < steps; ++i) {
            main_.advance(50ms);
            main_.runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    template <class W>
    W* widget(const char* name) const {
        return tab_->view()->findChild<W*>(name);
    }

    std::unique_ptr<fakes::GMediaRenderInNamespace> peer_;
    platform::AsioRunLoop net_{"test-playfile-net"};
    platform::ManualRunLoop main_;
    platform::ManualRunLoop idle_;
    std::unique_ptr<fakes::TestServer> http_;
    std::unique_ptr<OVLUPnPService> service_;
    std::shared_ptr<OVLMediaControllerWrapper> registry_;
    std::unique_ptr<PlayFileVC> tab_;
};

TEST_F(PlayFileVCWithGMediaRender, AnMKVIsCopiedToMP4AndPlaysPausesSeeksAndStops) {
    auto device = discover();
    ASSERT_TRUE(device) << "the renderer did not answer our searches";
    // Discovery alone names no receiver kind here; as a Sony TV it is not served MKV as it is.
    if (!device->alias()) device->setAlias("SonyTV");
    DMRManager::sharedInstance().setCurrentDevice(device);

    // Twenty seconds of H.264 and AAC in Matroska: this renderer is not served MKV as it is.
    const fs::path dir = fakes::makeTempDir("playfile-e2e");
    const fs::path mkv = dir / "Harbour at night.mkv";
    const int status = std::system(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=320x240:rate=10 "
                                               "-f lavfi -i sine=frequency=440:duration=20 -c:v libx264 -preset "
                                               "ultrafast -pix_fmt yuv420p -c:a aac '{}'",
                                               mkv.string())
                                       .c_str());
    ASSERT_EQ(status, 0);

    fakes::LogCapture log;
    tab_ = std::make_unique<PlayFileVC>(main_, std::make_shared<SDKPlayFileServices>());
    tab_->setOpenPanel([&] { return std::optional<std::string>(mkv.string()); });
    widget<QPushButton>("openMediaFileButton")->click();

    ASSERT_TRUE(pumpUntil([&] { return tab_->isPlayingFile(); })) << log.text();
    const auto copy = tab_->dlnaFilePath();
    ASSERT_TRUE(copy);
    EXPECT_EQ(fs::path(*copy).extension(), ".mp4");
    EXPECT_NE(fs::path(*copy).parent_path(), dir) << "a copy, not the file itself";
    auto& published = Orvanelle_DevicesAndMedia::sharedInstance();
    const auto playing = static_cast<int32_t>(OVLDeviceTransportState::Playing);
    ASSERT_TRUE(pumpUntil([&] { return published.transportState() == playing; })) << log.text();
    ASSERT_TRUE(pumpUntil([&] { return published.trackPosition() >= 2; })) << "position does not advance";
    const std::string name = fs::path(*copy).filename().string();
    EXPECT_TRUE(log.contains("GET /" + name + "\nRequest from: " + peer_->peerAddress() + ":")) << log.text();
    EXPECT_TRUE(widget<QSlider>("trackPositionSlider")->isEnabled());

    widget<QToolButton>("playPauseMediaFileButton")->click();
    const auto paused = static_cast<int32_t>(OVLDeviceTransportState::Paused);
    EXPECT_TRUE(pumpUntil([&] { return published.transportState() == paused; }));
    widget<QToolButton>("playPauseMediaFileButton")->click();
    EXPECT_TRUE(pumpUntil([&] { return published.transportState() == playing; }));

    // One seek, a second after the slider settles at 60 % of the twenty seconds.
    auto* slider = widget<QSlider>("trackPositionSlider");
    slider->setValue(40);
    slider->setValue(60);
    EXPECT_TRUE(pumpUntil([&] { return published.trackPosition() >= 12; })) << published.trackPosition();
    EXPECT_LT(published.trackPosition(), 20);
    EXPECT_EQ(log.count("User seeks file to"), 1u);

    bool stopped = false;
    auto renderer = registry_->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    tab_->stopPlayingFileWithCompletionBlock([&] { stopped = true; });
    EXPECT_FALSE(tab_->isPlayingFile());
    EXPECT_TRUE(pumpUntil([&] { return renderer->state()->transportState() == OVLRendererTransportState::Stopped; }));
    // The renderer's own STOPPED ends the tab's wait, not the tab's time-out.
    EXPECT_TRUE(pumpUntil([&] { return stopped; }));
    EXPECT_EQ(published.transportState(), 3);
    EXPECT_FALSE(log.contains("did not report the stop"));
    tab_.reset();
    EXPECT_FALSE(fs::exists(*copy));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orv
