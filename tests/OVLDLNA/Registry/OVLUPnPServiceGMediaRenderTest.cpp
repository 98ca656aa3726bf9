#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "OVLModel/OVLRendererDevice.h"
#include "OVLDLNA/Registry/OVLMediaControllerWrapper.h"
#include "OVLDLNA/Registry/OVLUPnPService.h"
#include "fakes/FakeMediaControllerWrapper.h"
#include "fakes/GMediaRenderInNamespace.h"
#include "fakes/RecordingUPnPTask.h"
#include "platform/AsioRunLoop.h"
#include "platform/CurlHttpClient.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Thirty seconds of silence, so that the renderer has something to play, pause and seek in.
std::string writeSilence(const std::filesystem::path& folder) {
    const std::string path = (folder / "silence.wav").string();
    const uint32_t rate = 8000, seconds = 30, dataBytes = rate * 2 * seconds;
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + dataBytes);
    out << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out << "data";
    u32(dataBytes);
    out << std::string(dataBytes, '\0');
    return path;
}

class OVLUPnPServiceWithGMediaRender : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        renderer_ = fakes::GMediaRenderInNamespace::start(whyNot);
        if (!renderer_) ORV_PEER_UNAVAILABLE(whyNot);
        net_.start();
        OVLUPnPService::Config config;
        config.networkLoop = &net_;
        config.controlPoint.http = std::make_shared<platform::CurlHttpClient>();
        config.controlPoint.ssdp.interfaceAddress = renderer_->hostAddress();
        config.mediaControllerHooks.mainLoop = &main_;
        config.mediaControllerHooks.registry = [registry = registry_] { return registry; };
        config.timerLoop = &main_;  // the repeated search stays off: this loop's time never moves
        service_ = std::make_unique<OVLUPnPService>(std::move(config));
        service_->Start();
    }
    void TearDown() override {
        service_.reset();
        net_.stop();
        renderer_.reset();
    }

    // The renderer needs a moment to come up; search until it answers.
    std::shared_ptr<UPnPDeviceData> discover() {
        std::shared_ptr<UPnPDeviceData> device;
        fakes::searchUntil([&] { service_->Search(); }, [&] {
            device = service_->mediaController()->FindDeviceData(renderer_->uuid());
            return device != nullptr || !renderer_->running();
        });
        return device;
    }

    std::string transportState(const std::shared_ptr<UPnPDeviceData>& device) {
        auto task = std::make_shared<fakes::RecordingUPnPTask>(0);
        service_->mediaController()->RequestGetTransportInfo(device, task);
        const std::string answer = task->next();
        const std::string prefix = "onGetTransportInfoResult ";
        if (answer.rfind(prefix, 0) != 0) return answer;
        return answer.substr(prefix.size(), answer.find(' ', prefix.size()) - prefix.size());
    }
    // The renderer changes state on its own threads; ask until it reports `state`.
    bool reaches(const std::shared_ptr<UPnPDeviceData>& device, const std::string& state) {
        return renderer_->waitUntil([&] { return transportState(device) == state; });
    }
    std::string gone() const { return "renderer gone, its output:\n" + renderer_->output(); }

    std::unique_ptr<fakes::GMediaRenderInNamespace> renderer_;
    platform::AsioRunLoop net_{"test-upnp-net"};
    platform::ManualRunLoop main_;
    std::shared_ptr<fakes::FakeMediaControllerWrapper> registry_ = std::make_shared<fakes::FakeMediaControllerWrapper>();
    std::unique_ptr<OVLUPnPService> service_;
};

TEST_F(OVLUPnPServiceWithGMediaRender, FindsTheRendererAndDrivesIt) {
    const auto device = discover();
    ASSERT_TRUE(device) << "the renderer did not answer our searches; its output:\n" << renderer_->output();
    // The control point knows the renderer before the registry does: the addition reaches the
    // registry through the main loop once the description is read.
    const auto records = [&] {
        main_.runUntilIdle();
        std::vector<std::shared_ptr<OVLRendererDevice>> found;
        for (const auto& d : registry_->rendererDevices())
            if (d->uuid() == renderer_->uuid()) found.push_back(d);
        return found;
    };
    renderer_->waitUntil([&] { return !records().empty(); });
    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]->uuid(), renderer_->uuid());
    EXPECT_EQ(recorded[0]->friendlyName(), renderer_->friendlyName());
    EXPECT_EQ(recorded[0]->host(), renderer_->peerAddress());
    EXPECT_TRUE(recorded[0]->canMute());
    EXPECT_TRUE(recorded[0]->canControlVolume());

    auto controller = service_->mediaController();
    auto task = std::make_shared<fakes::RecordingUPnPTask>();
    const std::string file = writeSilence(renderer_->scratchDir());
    const std::string uri = "file://" + file;

    controller->RequestSetAVTransportURI(device, uri, "", task);
    EXPECT_EQ(task->next(), "onSetAVTransportURIResult");
    controller->RequestPlay(device, task);
    EXPECT_EQ(task->next(), "onPlayResult") << "renderer " << (renderer_->running() ? "running" : "gone")
                                            << ", its output:\n" << renderer_->output();
    ASSERT_TRUE(reaches(device, "PLAYING")) << (renderer_->running() ? "" : gone());

    auto poll = std::make_shared<fakes::RecordingUPnPTask>(0);
    double duration = 0, position = 0;
    std::string answer;
    // The renderer's own start and seek can take seconds on a loaded machine: the waits are
    // long and the file longer, so that only a renderer that never gets there fails.
    const auto waitForPosition = [&](double atLeast) {
        renderer_->waitUntil(
            [&] {
                controller->RequestGetPositionInfo(device, poll);
                answer = poll->next();
                const size_t close = answer.rfind("] ");
                return close != std::string::npos &&
                       std::sscanf(answer.c_str() + close + 2, "%lf %lf", &duration, &position) == 2 &&
                       position >= atLeast;
            });
    };
    // Seek once the stream runs (the renderer ignores a seek while it is still starting), then
    // read the position back from the renderer's own clock.
    waitForPosition(1);
    ASSERT_TRUE(renderer_->running()) << gone();
    controller->RequestSeek(device, 6.7f, task);
    EXPECT_EQ(task->next(), "onSeekResult");
    waitForPosition(6);
    ASSERT_TRUE(renderer_->running()) << gone();
    EXPECT_EQ(answer.rfind("onGetPositionInfoResult 1 " + uri + " ", 0), 0u) << answer;
    EXPECT_EQ(duration, 30) << answer;
    EXPECT_GE(position, 6) << answer;
    EXPECT_LT(position, 30) << answer;

    controller->RequestPause(device, task);
    EXPECT_EQ(task->next(), "onPauseResult");
    ASSERT_TRUE(reaches(device, "PAUSED_PLAYBACK")) << (renderer_->running() ? "" : gone());

    controller->RequestStop(device, task);
    EXPECT_EQ(task->next(), "onStopResult");
    ASSERT_TRUE(reaches(device, "STOPPED")) << (renderer_->running() ? "" : gone());

    EXPECT_TRUE(controller->RequestSetVolume(device, 0.3f, task));
    EXPECT_EQ(task->next(), "onSetVolumeResult");
    EXPECT_TRUE(controller->RequestGetVolume(device, task));
    EXPECT_EQ(task->next(), "onGetVolumeResult 0.30");
    EXPECT_TRUE(controller->RequestSetMute(device, true, task));
    EXPECT_EQ(task->next(), "onSetMuteResult");
    EXPECT_TRUE(controller->RequestGetMute(device, task));
    EXPECT_EQ(task->next(), "onGetMuteResult true");
}

TEST_F(OVLUPnPServiceWithGMediaRender, RendererFaultsReachTheTask) {
    const auto device = discover();
    ASSERT_TRUE(device);
    auto task = std::make_shared<fakes::RecordingUPnPTask>();
    // Nothing is loaded, so the renderer refuses to pause with a UPnP fault of its own.
    service_->mediaController()->RequestPause(device, task);
    EXPECT_EQ(task->next().rfind("handleError 501 Transition to PAUSE not allowed", 0), 0u);
}

}  // namespace
}  // namespace orv
