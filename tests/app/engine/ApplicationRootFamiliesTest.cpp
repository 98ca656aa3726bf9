#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "OVLDLNA/Families/Samsung/SAMSUNGWSFinderImpl.h"
#include "OVLSDK/OVLServiceManager.h"
#include "fakes/ApplicationTestRig.h"
#include "fakes/JsonLinePeer.h"
#include "fakes/LogCapture.h"
#include "fakes/MirroringSessionHarness.h"
#include "fakes/PeerAvailability.h"
#include "fakes/PythonPeer.h"
#include "fakes/SDKTestEnvironment.h"
#include "fakes/ScreenOnALan.h"
#include "fakes/SourceTree.h"
#include "fakes/TizenTVDescription.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using fakes::PythonPeer;
using nlohmann::json;

// The application as main() builds it, with one family switched on, mirroring an Xvfb
// desktop to that family's TV in a network namespace: discovery finds the TV, the receiver
// manager makes it current and the engine starts as the popover starts it.
constexpr char kDialUUID[] = "firetv-hall-0002";

class ApplicationRootFamilies : public ::testing::Test {
protected:
    // The desktop, the private network and the maker's web service on loopback; the test is
    // skipped where the machine lacks a peer.
    void setUpScene() {
        if (!PythonPeer::hasModule("websockets")) ORV_PEER_UNAVAILABLE("python3-websockets is not installed");
        if (!fakes::haveFFmpeg()) ORV_PEER_UNAVAILABLE("ffmpeg and ffprobe are not installed");
        std::string why;
        scene_ = fakes::ScreenOnALan::create(why);
        if (!scene_) ORV_PEER_UNAVAILABLE(why);
        maker_ = PythonPeer::start("samsung-tv/rest.py", {"--address", "127.0.0.1"}, &why);
        ASSERT_TRUE(maker_) << why;
        makerURL_ = fmt::format("http://127.0.0.1:{}", maker_->seen.back().value("port", 0));
        ASSERT_TRUE(answer(*maker_, "GET", "/write", "OK", "text/plain"));
    }

    static bool answer(PythonPeer& peer, const char* method, const std::string& path, const std::string& body,
                       const char* type = "application/json") {
        return peer.command({{"cmd", "answer"}, {"method", method}, {"path", path}, {"status", 200}, {"body", body},
                             {"contentType", type}});
    }

    // The roots on this machine's end of the private network, the maker's service as the
    // receiver apps' directory.
    void makeRig(std::shared_ptr<fakes::SwitchableFeatures> features, OVLSDKRoot::Families families = {}) {
        fakes::ApplicationTestRig::Options options;
        features->cast = false;
        features->zuz = false;
        options.features = std::move(features);
        options.address = scene_->lan->hostAddress();
        options.netmask = "255.255.255.252";
        options.settings = [url = makerURL_](platform::UserDefaults& s) {
            s.setString("receiverAppDirectoryURL", url);
            s.setString("samsungSupportListURL", url);
        };
        options.families = std::move(families);
        options.makePipeline =
            fakes::MirroringSessionHarness::sessionPipeline(fakes::MirroringSessionHarness::sessionEncoderInSoftware());
        rig_ = std::make_unique<fakes::ApplicationTestRig>(std::move(options));
        rig_->start();
    }

    // Searches as the application's refresh does until the registry lists `uuid`.
    std::shared_ptr<OVLRendererDevice> discover(const std::string& uuid) { return rig_->discover(uuid); }

    // A Fire TV on the LAN: its DIAL server (stopped until launched), its SSDP announcement and
    // its receiver app in the LAN's namespace; then the roots with Fire TV switched on, and the
    // TV as the registry lists it.
    struct FireTVPeers {
        std::string tvAddress;
        std::unique_ptr<fakes::JsonLinePeer> dial, ssdp;
        std::unique_ptr<PythonPeer> app;
        std::shared_ptr<OVLRendererDevice> fireTV;
    };
    void startFireTV(FireTVPeers& peers, const char* probeBytes, const fakes::LogCapture& log) {
        const auto ssdpDir = fakes::sourceRoot() / "tests/peers/ssdp";
        if (!std::filesystem::exists(ssdpDir / "node_modules/node-ssdp"))
            ORV_PEER_UNAVAILABLE("npm node-ssdp is not installed (scripts/install-deps)");
        setUpScene();
        if (IsSkipped() || HasFatalFailure()) return;
        auto& lan = scene_->lan;
        const std::string tvAddress = peers.tvAddress = lan->peerAddress();
        std::string why;
        auto& dial = peers.dial = fakes::JsonLinePeer::start(
            {"ip", "netns", "exec", lan->name(), PythonPeer::python(),
             (fakes::sourceRoot() / "tests/peers/firetv/dial_peer.py").string(), tvAddress},
            &why);
        ASSERT_TRUE(dial) << why;
        ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "stopped"}, {"afterLaunch", "running"}}));
        const std::string appsURL = fmt::format("http://{}:{}/apps/", tvAddress, dial->ready()["port"].get<int>());
        const json ssdpConfig = {
            {"address", tvAddress},
            {"interface", lan->peerInterface()},
            {"devices",
             {{{"uuid", kDialUUID},
               {"type", "urn:dial-multiscreen-org:device:dial:1"},
               {"friendlyName", "Hall Fire TV"},
               {"manufacturer", "Amazon"},
               {"modelName", "AFTMM"},
               {"applicationURL", appsURL}}}},
        };
        peers.ssdp = fakes::JsonLinePeer::start(
            {"ip", "netns", "exec", lan->name(), "node", (ssdpDir / "responder.js").string(), ssdpConfig.dump()}, &why);
        if (!peers.ssdp) ORV_PEER_UNAVAILABLE("SSDP responder: " + why);
        peers.app = PythonPeer::start("receiver-app/app.py", {"--firetv", "--probe", probeBytes, "--report", "0.2"},
                                      &why, lan->name());
        ASSERT_TRUE(peers.app) << why;

        auto features = std::make_shared<fakes::SwitchableFeatures>();
        features->fireTV = true;
        makeRig(features);
        ASSERT_TRUE(rig_->sdk().finders().fireTV)
            << "the features record switched Fire TV on, yet the roots made no finder";
        peers.fireTV = discover(kDialUUID);
        ASSERT_TRUE(peers.fireTV) << "the TV did not answer our searches\n" << log.text();
    }

    // The query of the maker's directory's latest write: where our websocket server is.
    std::optional<json> published() {
        std::optional<json> found;
        maker_->drain();
        for (const auto& e : maker_->seen)
            if (e.value("event", "") == "request" && e.value("path", "") == "/write") found = e["query"];
        return found;
    }

    // The launches of the app the TV's DIAL server has been asked for.
    static size_t launches(const FireTVPeers& peers) {
        size_t n = 0;
        for (const auto& e : peers.dial->eventsNamed("request"))
            if (e["method"] == "POST" && e["path"] == "/apps/tv.orvano.mirror") ++n;
        return n;
    }

    static std::string serverOf(const json& query) {
        return fmt::format("ws://{}:{}", query["ip"].get<std::string>(), query["port"].get<std::string>());
    }

    bool engineMirroring() const { return rig_->engine()->currentState() == MirroringEngineState::Mirroring; }

    std::unique_ptr<fakes::ScreenOnALan> scene_;
    std::unique_ptr<PythonPeer> maker_;
    std::string makerURL_;
    std::unique_ptr<fakes::ApplicationTestRig> rig_;
};

constexpr char kSamsungUUID[] = "5a6b7c8d-0000-1111-2222-tizen0000002";


// Two sessions in a row to a Samsung TV running the receiver app: each reaches "playing",
// the app pulls a stream that decodes, and Stop reaches the app.
TEST_F(ApplicationRootFamilies, ASamsungTVsReceiverAppPlaysTwoSessionsInARow) {
    setUpScene();
    if (IsSkipped() || HasFatalFailure()) return;
    auto& lan = scene_->lan;
    const std::string tvAddress = lan->peerAddress();
    std::string why;
    auto tv = PythonPeer::start("samsung-tv/rest.py", {"--address", tvAddress, "--port", "8001"}, &why, lan->name());
    ASSERT_TRUE(tv) << why;
    ASSERT_TRUE(answer(*tv, "GET", "/desc.xml", fakes::tizenTVDescription("Kitchen Tizen", kSamsungUUID), "text/xml"));
    ASSERT_TRUE(answer(*tv, "GET", "/scpd.xml",
                       R"(<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><serviceStateTable/></scpd>)",
                       "text/xml"));
    const std::string appPath = "/api/v2/applications/Kq7WdLx3Pe.Orvanelle";
    ASSERT_TRUE(answer(*tv, "GET", appPath, R"({"id":"Kq7WdLx3Pe.Orvanelle","running":false})"));
    ASSERT_TRUE(answer(*tv, "POST", appPath, R"({"ok":true})"));
    auto ssdp = PythonPeer::start("samsung-tv/ssdp.py",
                                  {"--address", tvAddress, "--location",
                                   fmt::format("http://{}:8001/desc.xml", tvAddress), "--uuid", kSamsungUUID},
                                  &why, lan->name());
    ASSERT_TRUE(ssdp) << why;
    auto app = PythonPeer::start("receiver-app/app.py", {"--uuid", tvAddress, "--auto", "--probe", "400000"}, &why,
                                 lan->name());
    ASSERT_TRUE(app) << why;
    ASSERT_TRUE(answer(*maker_, "GET", "/samsungNativeAppSupportList_MAC_v2.json", R"(["Y2018","Y2019"])"));

    auto features = std::make_shared<fakes::SwitchableFeatures>();
    features->samsung = true;
    makeRig(features);
    fakes::LogCapture log;
    auto finder = std::dynamic_pointer_cast<SAMSUNGWSFinderImpl>(rig_->sdk().finders().samsung);
    ASSERT_TRUE(finder) << "the features record switched Samsung on, yet the roots made no finder";
    ASSERT_TRUE(rig_->pumpUntil([&] { return finder->samsungNativeAppSupportList().has_value(); })) << log.text();

    auto tvRecord = discover(kSamsungUUID);
    ASSERT_TRUE(tvRecord) << "the TV did not answer our searches\n" << log.text();
    EXPECT_EQ(tvRecord->alias(), "SamsungTV");
    // The popover's receiver check finds the app, and the TV turns into the app's receiver.
    std::optional<bool> installed;
    rig_->receivers()->isNativePlayerInstalledOnDevice(tvRecord, [&](bool ok) { installed = ok; });
    ASSERT_TRUE(rig_->pumpUntil([&] { return installed.has_value(); })) << log.text();
    EXPECT_TRUE(*installed);
    ASSERT_TRUE(rig_->pumpUntil([&] { return rig_->listed(tvAddress) != nullptr; })) << log.text();
    EXPECT_EQ(rig_->listed(tvAddress), tvRecord) << "the wrapped renderer itself becomes the app's receiver";
    EXPECT_EQ(rig_->listed(tvAddress)->alias(), "SamsungTVNative");

    size_t loadsBefore = 0, probesBefore = 0, stopsBefore = 0, launchesBefore = 0;
    auto count = [&](const std::function<bool(const json&)>& match) {
        app->drain();
        size_t n = 0;
        for (const auto& e : app->seen)
            if (match(e)) ++n;
        return n;
    };
    auto launches = [&] {
        tv->drain();
        size_t n = 0;
        for (const auto& e : tv->seen)
            if (e.value("method", "") == "POST" && e.value("path", "") == appPath) ++n;
        return n;
    };
    auto isLoad = [](const json& e) {
        return e.value("event", "") == "recv" && e.value("text", "").find(R"("instruction":"LOAD")") != std::string::npos;
    };
    auto isProbe = [](const json& e) { return e.value("event", "") == "probe"; };
    auto isStop = [](const json& e) {
        return e.value("event", "") == "recv" && e.value("text", "") == R"({"instruction":"STOP"})";
    };
    auto facadeState = [this] { return rig_->root().devicesAndMedia().transportState(); };
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(fmt::format("session {}", session));
        rig_->mirrorTo(rig_->listed(tvAddress));
        // Each session launches the app on the TV; the launched app learns our server from the
        // directory and connects from the TV, a running one starting afresh.
        ASSERT_TRUE(rig_->pumpUntil([&] { return launches() > launchesBefore; })) << log.text();
        std::optional<json> where;
        ASSERT_TRUE(rig_->pumpUntil([&] { return (where = published()).has_value(); })) << log.text();
        EXPECT_EQ((*where)["uuid"], tvAddress);
        if (session > 1) {
            ASSERT_TRUE(app->command({{"cmd", "close"}}));
        }
        ASSERT_TRUE(app->command({{"cmd", "connect"}, {"url", serverOf(*where)}, {"bind", tvAddress}}));

        ASSERT_TRUE(rig_->pumpUntil([&] { return count(isLoad) > loadsBefore; })) << log.text();
        auto load = app->latestReceived([](const json& j) { return j.value("instruction", "") == "LOAD"; });
        ASSERT_TRUE(load);
        const std::string url = load->value("url", "");
        const auto server = rig_->sdk().serviceManager()->httpServer();
        ASSERT_TRUE(server);
        EXPECT_EQ(url.rfind(server->serverURL() + "/mirror/ws/", 0), 0u) << url;
        EXPECT_EQ(server->serverURL().rfind(fmt::format("http://{}:", lan->hostAddress()), 0), 0u);
        EXPECT_EQ(load->value("type", ""), "video/vnd.dlna.mpeg-tts");
        ASSERT_TRUE(rig_->pumpUntil([&] { return count(isProbe) > probesBefore; })) << log.text();
        auto probe = app->latest(isProbe);
        EXPECT_GT(probe->value("bytes", 0), 0) << probe->dump();
        EXPECT_NE(probe->value("codecs", json::array()).dump().find("h264"), std::string::npos) << probe->dump();
        // What the popover shows: the TV plays and the engine mirrors.
        EXPECT_TRUE(rig_->pumpUntil([&] { return facadeState() == 1; })) << log.text();
        EXPECT_TRUE(rig_->pumpUntil([&] { return engineMirroring(); })) << log.text();
        // The picture's ratio, known from the first session's first frame, reaches the app: as
        // an update, and in the later session's LOAD.
        std::optional<json> ratio;
        EXPECT_TRUE(rig_->pumpUntil([&] {
            ratio = app->latestReceived([](const json& j) { return j.contains("aspectRatio"); });
            return ratio.has_value();
        })) << log.text();
        if (ratio) {
            EXPECT_EQ(ratio->value("instruction", ""), session == 1 ? "UPDATE" : "LOAD") << ratio->dump();
            EXPECT_EQ(ratio->value("aspectRatio", "").rfind("0.5", 0), 0u) << ratio->dump();
        }

        rig_->engine()->stopMirroring();
        EXPECT_TRUE(rig_->pumpUntil([&] { return count(isStop) > stopsBefore; })) << log.text();
        EXPECT_TRUE(rig_->pumpUntil([&] { return rig_->engine()->currentState() == MirroringEngineState::Idle; }))
            << log.text();
        loadsBefore = count(isLoad);
        probesBefore = count(isProbe);
        stopsBefore = count(isStop);
        launchesBefore = launches();
    }
}

// Two sessions in a row to a Fire TV found over DIAL, the app closed between them: each time
// the popover's launch starts the app over DIAL and waits until it connects back, and the
// session's stream decodes, reaches "playing" and keeps mirroring past the watchdog's limits.
TEST_F(ApplicationRootFamilies, AFireTVOverDIALPlaysTwoSessionsInARow) {
    fakes::LogCapture log;
    FireTVPeers peers;
    startFireTV(peers, "400000", log);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string& tvAddress = peers.tvAddress;
    auto& dial = peers.dial;
    auto& app = peers.app;
    auto fireTV = peers.fireTV;

    size_t playsBefore = 0;
    auto count = [&](const std::function<bool(const json&)>& match) {
        app->drain();
        size_t n = 0;
        for (const auto& e : app->seen)
            if (match(e)) ++n;
        return n;
    };
    auto isPlay = [](const json& e) {
        return e.value("event", "") == "recv" && e.value("text", "").find(R"("command":"PLAY")") != std::string::npos;
    };
    auto isPulled = [](const json& e) { return e.value("event", "") == "pulled"; };
    auto& facade = rig_->root().devicesAndMedia();
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(fmt::format("session {}", session));
        // As the popover does: the TV becomes current and its app, closed, is launched before
        // mirroring; the started app finds our server in the directory, connects and says so.
        rig_->receivers()->setCurrentDevice(fireTV);
        const size_t launchesBefore = launches(peers);
        std::optional<bool> launched;
        rig_->receivers()->launchNativePlayerIfRequiredOnDevice(fireTV, [&](bool ok) { launched = ok; });
        ASSERT_TRUE(rig_->pumpUntil([&] { return launches(peers) > launchesBefore; })) << log.text();
        // The directory answered our write before the launch; its report may still be on its way.
        std::optional<json> where;
        ASSERT_TRUE(rig_->pumpUntil([&] { return (where = published()).has_value(); })) << log.text();
        // The launch waits for the app, not for the connection of the app closed before.
        auto waits = [&] {
            size_t n = 0;
            const std::string text = log.text();
            for (auto at = text.find("Player not is ready yet"); at != std::string::npos;
                 at = text.find("Player not is ready yet", at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(rig_->pumpUntil([&] { return launched.has_value() || waits() >= size_t(session); }))
            << log.text();
        EXPECT_FALSE(launched.has_value()) << "the launch counted as done before the app connected";
        ASSERT_TRUE(app->command({{"cmd", "connect"}, {"url", serverOf(*where)}, {"bind", tvAddress}}));
        ASSERT_TRUE(app->command(
            {{"cmd", "send"}, {"text", json{{"host", tvAddress}, {"message", {{"msg", "connected"}}}}.dump()}}));
        ASSERT_TRUE(rig_->pumpUntil([&] { return launched.has_value(); })) << log.text();
        EXPECT_TRUE(*launched);

        rig_->mirrorTo(fireTV);
        ASSERT_TRUE(rig_->pumpUntil([&] { return count(isPlay) > playsBefore; })) << log.text();
        playsBefore = count(isPlay);
        auto play = app->latestReceived([](const json& j) { return j.value("command", "") == "PLAY"; });
        const std::string uri = play->value("uri", "");
        EXPECT_EQ(uri.rfind(fmt::format("http://{}:", scene_->lan->hostAddress()), 0), 0u) << uri;
        EXPECT_NE(uri.find("/mirror/"), std::string::npos) << uri;
        // What this session's stream holds from its first byte on.
        std::optional<json> probe;
        ASSERT_TRUE(rig_->pumpUntil([&] {
            app->drain();
            probe = app->latest([&](const json& e) { return e.value("event", "") == "probe" && e["url"] == uri; });
            return probe.has_value();
        })) << log.text();
        EXPECT_GT(probe->value("bytes", 0), 0) << probe->dump();
        EXPECT_NE(probe->value("codecs", json::array()).dump().find("h264"), std::string::npos) << probe->dump();
        // The app says it plays while it pulls; the engine follows it.
        EXPECT_TRUE(rig_->pumpUntil([&] { return engineMirroring(); })) << log.text();
        const size_t pullsEnded = count(isPulled);

        // Past the start's and the watchdog's time limits, a step at a time, each step taken
        // once the app has reported a later position of the stream it keeps pulling.
        const int steps = static_cast<int>(MirroringEngine::kStartTimeout) + 5;
        for (int step = 0; step < steps && engineMirroring(); ++step) {
            const double position = facade.trackPosition();
            rig_->mainLoop.advance(1s);
            rig_->mainLoop.runUntilIdle();
            ASSERT_TRUE(rig_->pumpUntil([&] { return facade.trackPosition() != position || !engineMirroring(); }))
                << log.text();
        }
        EXPECT_TRUE(engineMirroring()) << log.text();
        EXPECT_EQ(log.text().find("ERROR 10"), std::string::npos) << log.text();
        EXPECT_EQ(count(isPulled), pullsEnded) << "the app's stream ended while mirroring\n" << log.text();

        rig_->engine()->stopMirroring();
        EXPECT_TRUE(rig_->pumpUntil([&] { return rig_->engine()->currentState() == MirroringEngineState::Idle; }))
            << log.text();
        // The user closes the app on the TV: its connection and its stream go with it.
        ASSERT_TRUE(app->command({{"cmd", "close"}}));
        ASSERT_TRUE(dial->command({{"cmd", "set"}, {"state", "stopped"}}));
        EXPECT_TRUE(rig_->pumpUntil([&] { return count(isPulled) > pullsEnded; })) << log.text();
    }
}

// Three sessions in a row to a Fire TV whose app stays connected: the app's pull of one
// session is still open when the next session starts. Each session's stream must start where
// a player can: its first video unit carries the parameter sets and an IDR slice, and the
// decoder has nothing to complain of.
TEST_F(ApplicationRootFamilies, AFireTVAppKeptConnectedStartsEverySessionOnAKeyFrame) {
    fakes::LogCapture log;
    FireTVPeers peers;
    startFireTV(peers, "300000", log);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string& tvAddress = peers.tvAddress;
    auto& app = peers.app;
    auto fireTV = peers.fireTV;

    // The app is launched once and stays connected for every session; it connects once started.
    rig_->receivers()->setCurrentDevice(fireTV);
    std::optional<bool> launched;
    rig_->receivers()->launchNativePlayerIfRequiredOnDevice(fireTV, [&](bool ok) { launched = ok; });
    std::optional<json> where;
    ASSERT_TRUE(rig_->pumpUntil([&] { return launches(peers) > 0 && (where = published()).has_value(); }))
        << log.text();
    ASSERT_TRUE(app->command({{"cmd", "connect"}, {"url", serverOf(*where)}, {"bind", tvAddress}}));
    ASSERT_TRUE(app->command(
        {{"cmd", "send"}, {"text", json{{"host", tvAddress}, {"message", {{"msg", "connected"}}}}.dump()}}));
    ASSERT_TRUE(rig_->pumpUntil([&] { return launched.has_value(); })) << log.text();
    ASSERT_TRUE(*launched);

    size_t playsBefore = 0;
    auto plays = [&] {
        app->drain();
        size_t n = 0;
        for (const auto& e : app->seen)
            if (e.value("event", "") == "recv" && e.value("text", "").find(R"("command":"PLAY")") != std::string::npos)
                ++n;
        return n;
    };
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(fmt::format("session {}", session));
        rig_->mirrorTo(fireTV);
        ASSERT_TRUE(rig_->pumpUntil([&] { return plays() > playsBefore; })) << log.text();
        playsBefore = plays();
        auto play = app->latestReceived([](const json& j) { return j.value("command", "") == "PLAY"; });
        const std::string uri = play->value("uri", "");
        std::optional<json> probe;
        ASSERT_TRUE(rig_->pumpUntil([&] {
            app->drain();
            probe = app->latest([&](const json& e) { return e.value("event", "") == "probe" && e["url"] == uri; });
            return probe.has_value();
        })) << log.text();
        const auto units = probe->value("firstVideoUnits", std::vector<int>());
        auto has = [&](int type) { return std::find(units.begin(), units.end(), type) != units.end(); };
        EXPECT_TRUE(has(7) && has(8) && has(5)) << "the stream starts without SPS, PPS and an IDR slice\n"
                                                << probe->dump();
        EXPECT_EQ(probe->value("decodeErrors", -1), 0) << probe->dump();
        ASSERT_TRUE(probe->contains("firstFrame") && (*probe)["firstFrame"].is_object()) << probe->dump();
        EXPECT_EQ((*probe)["firstFrame"].value("key_frame", 0), 1) << probe->dump();
        EXPECT_TRUE(rig_->pumpUntil([&] { return engineMirroring(); })) << log.text();

        // Stopping leaves the app connected and its pull of this session open.
        rig_->engine()->stopMirroring();
        EXPECT_TRUE(rig_->pumpUntil([&] { return rig_->engine()->currentState() == MirroringEngineState::Idle; }))
            << log.text();
    }
}

// A Fire TV whose app stays connected goes away: a Start then fails its DIAL check and the TV
// is dropped. Back, it is listed again as a new record while the app's connection never closed
// and the app says nothing new: the first Start readies the app and plays.
TEST_F(ApplicationRootFamilies, AFireTVBackWithItsAppStillConnectedPlaysAtTheFirstStart) {
    fakes::LogCapture log;
    FireTVPeers peers;
    startFireTV(peers, "300000", log);
    if (IsSkipped() || HasFatalFailure()) return;

    rig_->receivers()->setCurrentDevice(peers.fireTV);
    std::optional<bool> launched;
    rig_->receivers()->launchNativePlayerIfRequiredOnDevice(peers.fireTV, [&](bool ok) { launched = ok; });
    // The app connects once started.
    std::optional<json> where;
    ASSERT_TRUE(rig_->pumpUntil([&] { return launches(peers) > 0 && (where = published()).has_value(); }))
        << log.text();
    ASSERT_TRUE(peers.app->command({{"cmd", "connect"}, {"url", serverOf(*where)}, {"bind", peers.tvAddress}}));
    ASSERT_TRUE(peers.app->command(
        {{"cmd", "send"}, {"text", json{{"host", peers.tvAddress}, {"message", {{"msg", "connected"}}}}.dump()}}));
    ASSERT_TRUE(rig_->pumpUntil([&] { return launched.has_value(); })) << log.text();
    ASSERT_TRUE(*launched);

    // Away: the popover's check of the app cannot reach the TV, and the TV is dropped.
    ASSERT_TRUE(peers.dial->command({{"cmd", "set"}, {"away", true}}));
    std::optional<bool> installed;
    rig_->receivers()->isNativePlayerInstalledOnDevice(peers.fireTV, [&](bool ok) { installed = ok; });
    ASSERT_TRUE(rig_->pumpUntil([&] { return installed.has_value() && !rig_->listed(kDialUUID); })) << log.text();

    // Back, the app still running and connected.
    ASSERT_TRUE(peers.dial->command({{"cmd", "set"}, {"away", false}}));
    auto fireTV = discover(kDialUUID);
    ASSERT_TRUE(fireTV) << "the TV was not listed again\n" << log.text();
    ASSERT_NE(fireTV, peers.fireTV);

    // The popover's Start: the check, the launch where needed, then mirroring.
    installed.reset();
    rig_->receivers()->isNativePlayerInstalledOnDevice(fireTV, [&](bool ok) { installed = ok; });
    ASSERT_TRUE(rig_->pumpUntil([&] { return installed.has_value(); })) << log.text();
    ASSERT_TRUE(*installed) << log.text();
    rig_->receivers()->setCurrentDevice(fireTV);
    launched.reset();
    rig_->receivers()->launchNativePlayerIfRequiredOnDevice(fireTV, [&](bool ok) { launched = ok; });
    // A relaunched app connects again and introduces itself, as the TV's app does.
    const size_t launchesBefore = launches(peers);
    bool reintroduced = false;
    ASSERT_TRUE(rig_->pumpUntil([&] {
        if (!reintroduced && launches(peers) > launchesBefore) {
            reintroduced = true;
            peers.app->command({{"cmd", "close"}});
            peers.app->command({{"cmd", "connect"}, {"url", serverOf(*where)}, {"bind", peers.tvAddress}});
            peers.app->command(
                {{"cmd", "send"}, {"text", json{{"host", peers.tvAddress}, {"message", {{"msg", "connected"}}}}.dump()}});
        }
        return launched.has_value();
    })) << log.text();
    ASSERT_TRUE(*launched) << "the app was not readied\n" << log.text();

    auto plays = [&] {
        peers.app->drain();
        size_t n = 0;
        for (const auto& e : peers.app->seen)
            if (e.value("event", "") == "recv" && e.value("text", "").find(R"("command":"PLAY")") != std::string::npos)
                ++n;
        return n;
    };
    const size_t playsBefore = plays();
    rig_->mirrorTo(fireTV);
    ASSERT_TRUE(rig_->pumpUntil([&] { return plays() > playsBefore; }, 30s)) << log.text();
    EXPECT_TRUE(rig_->pumpUntil([&] { return engineMirroring(); })) << log.text();
}

}  // namespace
}  // namespace orv
