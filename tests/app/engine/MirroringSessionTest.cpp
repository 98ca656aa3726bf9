#include "app/engine/MirroringSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/pipeline/CaptureEngine.h"
#include "app/pipeline/SampleProcessor.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/TestReceiverManager.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace orv {
namespace {

using fakes::MirroringSessionHarness;

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The user's settings are read by a session, never written: a whole session, with the
// software encoder's fall-back from a 4K stream, leaves the settings file byte for byte as it
// was. (The stream height, the picture's aspect ratio and the fall-back's 1080 used to be
// written there.)
TEST(MirroringSessionSettings, ASessionLeavesTheSettingsFileAsItWas) {
    fakes::LogCapture log;
    auto server = fakes::XvfbServer::start(1280, 720);
    ASSERT_TRUE(server);
    server->exportDisplay();
    fakes::TestXClient client(server->displayName());
    client.createWindow(0, 0, 1280, 720, 0x206020);

    auto& defaults = platform::UserDefaults::standard();
    defaults.removeObjectForKey("aspectRatio");
    defaults.setInteger("videoStreamHeight", 2160);
    defaults.setBool("fillTvScreen", false);
    const auto file = platform::Paths::configDir() / "defaults.json";
    const std::string before = contentsOf(file);
    ASSERT_FALSE(before.empty());

    MirroringSessionHarness::Options options;
    options.encoderFactory = MirroringSessionHarness::softwareEncoderOnly();
    options.streamHeight = 2160;
    auto session = MirroringSessionHarness::create(options);
    ASSERT_EQ(session->start(), CaptureEngine::kStartOK);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->pullFragment()) << i;
    session->stop();

    EXPECT_TRUE(log.contains("Using a SW H264 encoder with 4K, reduce video stream resolution to 1080p"));
    EXPECT_EQ(session->session()->videoSettings().height, 1080u);
    EXPECT_EQ(contentsOf(file), before);
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 2160);
    EXPECT_FALSE(defaults.hasStoredValue("aspectRatio"));
    defaults.removeObjectForKey("videoStreamHeight");
}

// A session is built last stage first and settles its receiver once: the muxer exists before
// the first pull, the road and alias are the ones the receiver had when it was built, and a
// quality preset the receiver app asks for mid-session reaches the running pump at once,
// without a tick.
TEST(MirroringSessionAssembly, SettlesOnceAndPushesChangesToThePump) {
    auto server = fakes::XvfbServer::start(1280, 720);
    ASSERT_TRUE(server);
    server->exportDisplay();

    int aliasQuestions = 0;
    MirroringEngine::PipelineSetup setup;
    setup.currentDeviceAlias = [&] {
        ++aliasQuestions;
        return std::string("SamsungTVNative");
    };
    setup.isCurrentDeviceCMAF = [] { return false; };
    MirroringSession::Options options;
    options.audioDevices = std::make_shared<MirroringSessionHarness::NoSound>();
    options.encoderFactory = MirroringSessionHarness::softwareEncoderOnly();
    auto session = MirroringSession::create(setup, options);
    EXPECT_EQ(aliasQuestions, 1);
    EXPECT_STREQ(session->config().kind.alias, "SamsungTVNative");
    EXPECT_EQ(session->config().road, SessionConfig::Road::TS);
    EXPECT_FALSE(session->ffmpegMuxer());
    ASSERT_TRUE(session->tsDataProvider());
    auto pump = session->sampleProcessor();
    ASSERT_TRUE(pump);
    EXPECT_EQ(pump->videoSettings().height, 1080u);

    session->setSamsungNativeQualityTier(3, false);
    EXPECT_EQ(pump->videoSettings(), session->videoSettings());
    EXPECT_EQ(pump->videoSettings().height, 720u);
    EXPECT_EQ(pump->videoSettings().framesPerSecond, 25u);
    EXPECT_EQ(aliasQuestions, 1);
    session->stopStreamGeneration();

    // The CMAF road: the session makes the muxer with the encoder, before anyone pulls.
    setup.currentDeviceAlias = [] { return std::string("CAST"); };
    setup.isCurrentDeviceCMAF = [] { return true; };
    auto cmaf = MirroringSession::create(setup, options);
    EXPECT_TRUE(cmaf->ffmpegMuxer());
    EXPECT_FALSE(cmaf->tsDataProvider());
    cmaf->stopStreamGeneration();
}

// The receiver's own operations go to the receiver the engine named when it built the
// session, with no receiver manager installed anywhere.
TEST(MirroringSessionAssembly, TheReceiversOwnOperationsGoToTheReceiverTheEngineNamed) {
    auto server = fakes::XvfbServer::start(1280, 720);
    ASSERT_TRUE(server);
    server->exportDisplay();

    auto device = fakes::testReceiver("Kitchen", "CAST", OVLRendererKind::Chromecast, "u-1");
    MirroringEngine::PipelineSetup setup;
    setup.currentDeviceAlias = [] { return std::string("CAST"); };
    setup.isCurrentDeviceCMAF = [] { return true; };
    setup.currentDevice = [device] { return device; };
    MirroringSession::Options options;
    options.audioDevices = std::make_shared<MirroringSessionHarness::NoSound>();
    options.encoderFactory = MirroringSessionHarness::softwareEncoderOnly();
    auto session = MirroringSession::create(setup, options);
    session->playbackAccelerationMarginDidChange(2.5);
    EXPECT_EQ(device->playbackAccelerationMarginSec(), 2.5);
    session->stopStreamGeneration();

    setup.currentDevice = [] { return std::shared_ptr<OVLRendererDevice>(); };  // none chosen
    auto none = MirroringSession::create(setup, options);
    none->playbackAccelerationMarginDidChange(1);
    EXPECT_EQ(device->playbackAccelerationMarginSec(), 2.5);
    none->stopStreamGeneration();
}

}  // namespace
}  // namespace orv
