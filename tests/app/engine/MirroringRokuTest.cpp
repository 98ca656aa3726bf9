#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "OVLDLNA/Families/Roku/RokuDevice.h"
#include "OVLDLNA/Families/Roku/RokuFinder.h"
#include "OVLDLNA/Server/OVLHTTPServerInterface.h"
#include "OVLSDK/OVLServiceManager.h"
#include "fakes/ApplicationTestRig.h"
#include "fakes/HLSTestMedia.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PeerAvailability.h"
#include "fakes/RokuPeer.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/TestXClient.h"
#include "fakes/XvfbServer.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The application as main() builds it, with Roku switched on, mirrors an Xvfb desktop to a
// Roku player on loopback: the player found by discovery is made the current receiver, the
// engine starts as the popover starts it, the channel is launched with our server's screen
// URL and pulls a stream that decodes.
TEST(MirroringRoku, TheApplicationsRootsMirrorToARokuPlayerThatPullsADecodableStream) {
    if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg/ffprobe not installed");
    auto x = fakes::XvfbServer::start(1280, 720);
    if (!x) ORV_PEER_UNAVAILABLE("Xvfb cannot be started");
    x->exportDisplay();
    fakes::TestXClient client(x->displayName());
    client.createWindow(0, 0, 1280, 720, 0x3060C0);
    client.createWindow(200, 150, 400, 300, 0xF0F0F0);
    std::string why;
    auto peer = fakes::startRokuPeer(&why);
    if (!peer) ORV_PEER_UNAVAILABLE("Roku peer unavailable: " + why);

    fakes::ApplicationTestRig::Options options;
    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->cast = false;
    features->zuz = false;
    features->roku = true;
    options.features = features;
    options.families.adjustRoku = [&peer](RokuFinderImpl::Services& s) {
        s.device.ecpPort = peer->ready()["ecpPort"].get<uint16_t>();
        s.device.controlPort = peer->ready()["controlPort"].get<uint16_t>();
    };
    options.makePipeline =
        fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware());
    fakes::ApplicationTestRig rig(std::move(options));
    fakes::LogCapture log;
    rig.start();
    auto manager = rig.sdk().serviceManager();
    ASSERT_TRUE(rig.pumpUntil([&] { return manager->httpServer() && !manager->httpServer()->serverURL().empty(); }))
        << log.text();
    const std::string serverURL = manager->httpServer()->serverURL();
    EXPECT_EQ(serverURL.rfind("http://127.0.0.1:", 0), 0u) << serverURL;

    // Discovery hands the player to the Roku finder, which checks it and lists it.
    auto record = std::make_shared<OVLRendererDevice>();
    record->setUuid(std::string("roku-peer"));
    record->setFriendlyName(std::string("Peer Roku"));
    record->setManufacturer(std::string("Roku"));
    record->setLocation("http://127.0.0.1:" + std::to_string(peer->ready()["ecpPort"].get<int>()) + "/");
    ASSERT_TRUE(rig.sdk().finders().roku);
    rig.sdk().finders().roku->addRokuDevice(record);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.listed("roku-peer") != nullptr; })) << log.text();

    fakes::ScratchDir scratch("roku-app");
    const auto pulled = scratch.path() / "pulled.ts";
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"fetchPath", pulled.string()}, {"fetchSeconds", 3}}));
    rig.mirrorTo(rig.listed("roku-peer"));
    ASSERT_TRUE(rig.pumpUntil([&] { return !peer->eventsNamed("fetched").empty(); }, 60s)) << log.text();

    std::string launch;
    for (const auto& r : peer->eventsNamed("request"))
        if (r["method"] == "POST") launch = r["target"];
    const std::string expectedStart =
        "/launch/483617?streamformat=ts&url=" + RokuDevice::encodeQueryValue(serverURL + "/mirror/");
    EXPECT_EQ(launch.rfind(expectedStart, 0), 0u) << launch;
    EXPECT_NE(launch.find(RokuDevice::encodeQueryValue("?token=" + manager->httpServer()->liveStreamToken())),
              std::string::npos)
        << launch;
    const auto fetched = peer->eventsNamed("fetched").front();
    EXPECT_FALSE(fetched.contains("error")) << fetched.dump();
    EXPECT_GT(fakes::probeCount(pulled, "v"), 0);
    // The screen's pictures, with the session's (silent) sound track beside them.
    EXPECT_EQ(fakes::probeCodecs(pulled), "h264,aac");
}

}  // namespace
}  // namespace orv
