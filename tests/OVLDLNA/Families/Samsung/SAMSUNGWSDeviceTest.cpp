/*
 * Exercises the Samsung WebSocket device against a scripted TV peer and a Python receiver app, all
 * driven through the rig's manually stepped event loop. Each test scripts HTTP answers on the
 * rig's check and store paths, builds a device with rig.makeDevice, calls one device method, then
 * pumps or advances rig.loop until a callback, state or request is seen. Timeouts are reached by
 * advancing the loop by the device's own timeout constants, so no test waits in real time. The
 * later tests reach a connected app through connectSession and read back the JSON instructions the
 * app received. The rig outlives each table case, so cases clear rig.posted and re-script before
 * they run.
 */
#include <gtest/gtest.h>

#include "fakes/SamsungTestSupport.h"

using namespace orv;
using namespace orv::fakes;
using namespace std::chrono_literals;
using nlohmann::json;
using State = SAMSUNGWSDevice::SamsungNativeAppState;

namespace {

// Fixture whose SetUp starts the shared rig; every test in this file gets a fresh rig through it.
class SAMSUNGWSDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // When a peer cannot start, the error text is handed to ORV_PEER_UNAVAILABLE instead of
        // letting the test go on against a missing peer.
        if (!rig.start(&error)) ORV_PEER_UNAVAILABLE(error);
    }
    SamsungRig rig;
};

}  // namespace

// Table of TV replies to the install check. A 200 whose id matches means installed; a 200 for
// another id and a 404 both mean not installed but still allowed; a 401 disallows the device and
// posts an unauthorized notification named "401"; silence disallows it and posts nothing.
TEST_F(SAMSUNGWSDeviceTest, InstallCheckFollowsTheTVsAnswer) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool silent;
        bool found;
        State state;
        bool allowed;
        int becameActive;
        std::vector<std::string> unauthorized;
    };
    // For example, "another app" answers 200 yet found stays false, because the reply's id is not
    // the receiver app's, while isConnected stays true.
    const Case cases[] = {
        {"installed", 200, R"({"id":"Kq7WdLx3Pe.Orvanelle","running":false,"visible":false})", false, true,
         State::Installed, true, 1, {}},
        {"another app", 200, R"({"id":"Other.App"})", false, false, State::NotInstalled, true, 0, {}},
        {"not found", 404, R"({"message":"Not found"})", false, false, State::NotInstalled, true, 0, {}},
        {"refused", 401, "", false, false, State::NotInstalled, false, 0, {"401"}},
        {"silence", 0, "", true, false, State::NotInstalled, false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig carries over between cases, so clearing here keeps the "refused" case's "401"
        // from showing up in the "silence" case.
        rig.posted.clear();
        rig.delegate->active = 0;
        ASSERT_TRUE(rig.script("GET", SamsungRig::kCheckPath, c.status, c.body, c.silent));
        auto device = rig.makeDevice();
        std::optional<bool> answered;
        device->setReceiverAppInstallStatusCB([&](bool installed) { answered = installed; });
        device->checkReceiverAppInstalledOrNot();
        auto request = rig.waitForRequest("GET", SamsungRig::kCheckPath);
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["headers"].value("Content-Type", ""), "application/json");
        // Running to idle first proves that no answer arrives before the timeout; only advancing
        // by kInstallCheckTimeout then produces the false answer.
        if (c.silent) {
            rig.loop.runUntilIdle();
            EXPECT_FALSE(answered);
            rig.loop.advance(SAMSUNGWSDevice::kInstallCheckTimeout);
        }
        ASSERT_TRUE(pumpUntil(rig.loop, [&] { return answered.has_value(); }));
        // The answer is judged on this check's reply, not on the state before it.
        EXPECT_EQ(*answered, c.found);
        EXPECT_EQ(device->isReceiverAppFound(), c.found);
        EXPECT_EQ(device->nativeAppState(), c.state);
        EXPECT_EQ(device->isConnected(), c.allowed);
        EXPECT_EQ(device->getIsNativeAppInstallOnDeviceCheckedFlag(), true);
        EXPECT_EQ(rig.delegate->active, c.becameActive * 2);  // the check itself and the query's "then"
        EXPECT_EQ(rig.postedNames(RendererUnauthorizedDeviceNotification), c.unauthorized);
    }
}

// Table of replies to the launch POST. A 404 completes with false but keeps the app allowed and
// opens the store page with a PUT; a 401 completes with false, disallows the app and opens no
// store page; a silent TV ends at kRequestTimeout and posts an unauthorized "408".
TEST_F(SAMSUNGWSDeviceTest, LaunchAnswerDecidesTheCompletion) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        bool silent;
        bool launched;
        bool allowed;
        bool storePage;
        std::vector<std::string> unauthorized;
    };
    const Case cases[] = {
        {"launched", 200, R"({"ok":true})", false, true, true, false, {}},
        {"app missing", 404, R"({"message":"Application Not Found"})", false, false, true, true, {}},
        {"refused", 401, "", false, false, false, false, {"401"}},
        {"prompt ignored", 0, "", true, false, false, false, {"408"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.posted.clear();
        ASSERT_TRUE(rig.script("POST", SamsungRig::kCheckPath, c.status, c.body, c.silent));
        ASSERT_TRUE(rig.script("PUT", SamsungRig::kStorePath, 200, "{}"));
        // The PUT count is taken before the device exists, so the cases without a store page can
        // show that no new PUT was sent.
        const int storeBefore = rig.requestsSeen("PUT", SamsungRig::kStorePath);
        auto device = rig.makeDevice();
        std::optional<bool> answered;
        device->launchNativePlayerIfRequired([&](bool ok) { answered = ok; });
        ASSERT_TRUE(rig.waitForRequest("POST", SamsungRig::kCheckPath));
        // The launch waits on kRequestTimeout, not on the install-check timeout used in the test
        // above.
        if (c.silent) rig.loop.advance(SAMSUNGWSDevice::kRequestTimeout);
        ASSERT_TRUE(pumpUntil(rig.loop, [&] { return answered.has_value(); }));
        EXPECT_EQ(*answered, c.launched);
        EXPECT_EQ(device->isNativeAppConnected(), c.allowed);
        EXPECT_EQ(rig.postedNames(RendererUnauthorizedDeviceNotification), c.unauthorized);
        if (c.storePage) {
            EXPECT_TRUE(rig.waitForRequest("PUT", SamsungRig::kStorePath));
        }
        else EXPECT_EQ(rig.requestsSeen("PUT", SamsungRig::kStorePath), storeBefore);
    }
}

// Every GET answers 404, so after the install request the device polls the check path exactly
// twelve times. After the last check it ends polling: the install page counts as closed, the flag
// returns to 0, "paused" and then "stopped" are posted, and only one PUT is ever sent.
TEST_F(SAMSUNGWSDeviceTest, InstallPollingEndsAfterTwelveChecksWithOneStorePage) {
    ASSERT_TRUE(rig.script("GET", SamsungRig::kCheckPath, 404, "{}"));
    ASSERT_TRUE(rig.script("PUT", SamsungRig::kStorePath, 200, "{}"));
    auto device = rig.makeDevice();
    device->requestNativePlayerInstallation();
    for (int check = 1; check <= 12; ++check) {
        SCOPED_TRACE(check);
        // The test waits for exactly `check` GETs, so each poll is seen before the clock moves on.
        ASSERT_TRUE(pumpUntil(rig.loop, [&] { return rig.requestsSeen("GET", SamsungRig::kCheckPath) == check; }));
        if (check < 12) {
            // Waiting for the polling flag to equal the check count makes sure the reply was
            // handled and the next poll was scheduled; if the loop were advanced sooner, the
            // interval could pass with no timer to fire.
            ASSERT_TRUE(pumpUntil(rig.loop, [&] { return device->installationPollingFlag() == uint64_t(check); }));
            rig.loop.advance(SAMSUNGWSDevice::kInstallPollInterval);
        }
    }
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return !device->isInstallPageLaunched(); }));
    EXPECT_EQ(device->installationPollingFlag(), 0u);
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return rig.postedNames(OVLWSMediaPlaybackProgressNotification).size() == 2; }));
    EXPECT_EQ(rig.postedNames(OVLWSMediaPlaybackProgressNotification), (std::vector<std::string>{"paused", "stopped"}));
    EXPECT_EQ(rig.requestsSeen("PUT", SamsungRig::kStorePath), 1);
    // No timer remains after the twelfth check, so the poll does not schedule a thirteenth.
    EXPECT_EQ(rig.loop.pendingCount(), 0u);
}

// Once the first poll reply has been handled, the next poll timer sits on the loop;
// cancelPendingWork must remove all of the device's pending work, leaving nothing.
TEST_F(SAMSUNGWSDeviceTest, PollingStopsWhenTheDeviceGoes) {
    ASSERT_TRUE(rig.script("GET", SamsungRig::kCheckPath, 404, "{}"));
    ASSERT_TRUE(rig.script("PUT", SamsungRig::kStorePath, 200, "{}"));
    auto device = rig.makeDevice();
    device->requestNativePlayerInstallation();
    // The store page's answer has landed too: what is left on the loop is the device's own.
    ASSERT_TRUE(pumpUntil(rig.loop, [&] {
        // The second condition waits for the store page's reply as well, so the only work left on
        // the loop belongs to the device.
        return device->installationPollingFlag() == 1 &&
               rig.postedNames(OVLWSMediaPlaybackProgressNotification).size() == 2;
    }));
    rig.loop.runUntilIdle();
    EXPECT_GT(rig.loop.pendingCount(), 0u);
    device->cancelPendingWork();
    EXPECT_EQ(rig.loop.pendingCount(), 0u);
}

// Before it launches, the device publishes its server to the directory with a GET on /dir/write
// whose query carries uuid, ip and port. The launch POST follows whether the directory answers
// "OK" or "busy".
TEST_F(SAMSUNGWSDeviceTest, PublishesTheServerBeforeLaunchingWhateverTheDirectorySays) {
    // The directory URL points at the TV peer's own port, so the rig serves the scripted
    // /dir/write reply as well.
    rig.directory = "http://127.0.0.1:" + std::to_string(rig.tvPort) + "/dir";
    ASSERT_TRUE(rig.script("POST", SamsungRig::kCheckPath, 200, "{}"));
    for (const char* answer : {"OK", "busy"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(rig.script("GET", "/dir/write", 200, answer));
        auto device = rig.makeDevice();
        const int launchesBefore = rig.requestsSeen("POST", SamsungRig::kCheckPath);
        device->launchAppWithCompletion(nullptr);
        auto publish = rig.waitForRequest("GET", "/dir/write");
        ASSERT_TRUE(publish);
        EXPECT_EQ((*publish)["query"], json({{"uuid", "127.0.0.1"}, {"ip", "127.0.0.1"},
                                             {"port", std::to_string(rig.server->port())}}));
        // With the publish already seen but no new launch POST yet, the order is shown: publish
        // first, launch after.
        EXPECT_EQ(rig.requestsSeen("POST", SamsungRig::kCheckPath), launchesBefore);
        ASSERT_TRUE(pumpUntil(rig.loop, [&] { return rig.requestsSeen("POST", SamsungRig::kCheckPath) > launchesBefore; }));
    }
}

// With no directory set, the launch POST is sent and no /write request is made.
TEST_F(SAMSUNGWSDeviceTest, WithoutADirectoryTheLaunchGoesOutUnpublished) {
    ASSERT_TRUE(rig.script("POST", SamsungRig::kCheckPath, 200, "{}"));
    auto device = rig.makeDevice();
    device->launchAppWithCompletion(nullptr);
    ASSERT_TRUE(rig.waitForRequest("POST", SamsungRig::kCheckPath));
    EXPECT_EQ(rig.requestsSeen("GET", "/write"), 0);
}

namespace {

// A device that is current and active, with the app launched and connected from the TV.
struct Session {
    std::shared_ptr<SAMSUNGWSDevice> device;
    // The receiver app run as a Python peer; it is null when the peer could not start.
    std::unique_ptr<PythonPeer> app;
};

// Scripts a 200 launch, makes the device active with the URL and current in the registry, then
// starts the app and calls playMedia so the TV peer sees the launch. Finally it tells the app to
// connect to the rig's server. On a start failure it records the failure and returns with a null
// app, so callers assert s.app first.
Session connectSession(SamsungRig& rig, const std::string& url, std::vector<std::string> appArgs) {
    EXPECT_TRUE(rig.script("POST", SamsungRig::kCheckPath, 200, "{}"));
    Session s;
    s.device = rig.makeDevice();
    s.device->setIsActiveWSDevice(true);
    s.device->setPlaybackURL(url);
    rig.registry.current = s.device;
    // The fixed arguments come after the caller's own, such as "--cmaf".
    appArgs.insert(appArgs.end(), {"--uuid", "127.0.0.1", "--auto"});
    std::string error;
    s.app = PythonPeer::start("receiver-app/app.py", appArgs, &error);
    if (!s.app) {
        ADD_FAILURE() << error;
        return s;
    }
    s.device->playMedia(url, std::nullopt);
    // The TV starts the app on the launch request; the app then connects back.
    EXPECT_TRUE(rig.waitForRequest("POST", SamsungRig::kCheckPath));
    EXPECT_TRUE(s.app->command({{"cmd", "connect"}, {"url", rig.server->serverURL()}, {"bind", "127.0.0.1"}}));
    return s;
}

// Drains the peer and returns, in arrival order, every received text that parses as a JSON object.
// Parsing with exceptions off gives a discarded value for bad text, and is_object rejects it, so
// index 0 is the first real instruction.
std::vector<json> instructions(PythonPeer& app) {
    app.drain();
    std::vector<json> out;
    for (const auto& e : app.seen) {
        if (e.value("event", "") != "recv") continue;
        auto j = json::parse(e.value("text", ""), nullptr, false);
        if (j.is_object()) out.push_back(j);
    }
    return out;
}

// Each pump step waits up to 10ms for a text equal to the expected JSON; text that is not JSON
// parses to a discarded value and never matches.
bool waitForInstruction(SamsungRig& rig, PythonPeer& app, const json& expected) {
    return pumpUntil(rig.loop, [&] {
        auto got = app.waitForText([&](const std::string& t) { return json::parse(t, nullptr, false) == expected; },
                                   10ms);
        return got.has_value();
    });
}

}  // namespace

TEST_F(SAMSUNGWSDeviceTest, HandshakeLoadsTheMediaAndPlaysOnEveryReady) {
    // These three values feed the UPDATE's deviceType, orientation and aspectRatio and the LOAD's
    // orientation and aspectRatio, as checked on sent[0] and sent[1].
    rig.appInfo->set({"Linux", "landscape", "0.5625"});
    const std::string url = "http://127.0.0.1:8080/mirror/ws/0123";
    auto s = connectSession(rig, url, {});
    ASSERT_TRUE(s.app);
    ASSERT_TRUE(waitForInstruction(rig, *s.app, {{"instruction", "PLAY"}}));
    EXPECT_EQ(s.device->nativeAppState(), State::Connected);
    EXPECT_TRUE(s.device->shouldPlayOnReady());
    auto sent = instructions(*s.app);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], json({{"instruction", "UPDATE"}, {"deviceType", "Linux"}, {"orientation", "landscape"},
                             {"aspectRatio", "0.5625"}}));
    EXPECT_EQ(sent[1], json({{"instruction", "LOAD"}, {"url", url}, {"type", "video/vnd.dlna.mpeg-tts"},
                             {"orientation", "landscape"}, {"aspectRatio", "0.5625"}}));
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return s.device->playbackState() == ReceiverPlaybackState::Playing; }));

    // A second "ready" plays again; the Samsung app expects that after a reload.
    ASSERT_TRUE(s.app->command({{"cmd", "status"}, {"message", {{"status", "ready"}}}}));
    ASSERT_TRUE(pumpUntil(rig.loop, [&] {
        int plays = 0;
        // The bool from the comparison adds 1 for each PLAY, so the loop ends once two PLAYs have
        // been sent.
        for (const auto& i : instructions(*s.app)) plays += i == json({{"instruction", "PLAY"}});
        return plays == 2;
    }));
}

// The picture's ratio is known only once the first frame is captured, often after the app
// was loaded: the connected app is told it then, and a device whose app is not connected
// sends nothing.
TEST_F(SAMSUNGWSDeviceTest, ThePicturesRatioReachesTheConnectedAppWhenItChanges) {
    // A second device that never connects; it stays not Connected, and the single UPDATE counted
    // below comes from the connected session only.
    auto idle = rig.makeDevice("uuid:dlna-idle");
    auto s = connectSession(rig, "http://127.0.0.1:8080/mirror/ws/0123", {});
    ASSERT_TRUE(s.app);
    ASSERT_TRUE(waitForInstruction(rig, *s.app, {{"instruction", "PLAY"}}));
    auto sent = instructions(*s.app);
    ASSERT_GE(sent.size(), 2u);
    // Before the ratio is known, the UPDATE carries no aspectRatio and the LOAD below carries
    // neither orientation nor aspectRatio.
    EXPECT_EQ(sent[0], json({{"instruction", "UPDATE"}, {"deviceType", "MacOS"}, {"orientation", "landscape"}}));
    EXPECT_EQ(sent[1], json({{"instruction", "LOAD"}, {"url", "http://127.0.0.1:8080/mirror/ws/0123"},
                             {"type", "video/vnd.dlna.mpeg-tts"}}));

    // Setting a ratio on appInfo is what triggers the extra UPDATE that carries aspectRatio.
    rig.appInfo->set({"MacOS", "landscape", "0.5625"});
    const json update = {{"instruction", "UPDATE"}, {"deviceType", "MacOS"}, {"orientation", "landscape"},
                         {"aspectRatio", "0.5625"}};
    ASSERT_TRUE(waitForInstruction(rig, *s.app, update));
    int updates = 0;
    for (const auto& i : instructions(*s.app)) updates += i == update;
    EXPECT_EQ(updates, 1) << "only the connected device tells its app";
    EXPECT_NE(idle->nativeAppState(), State::Connected);
}

// With --cmaf the app reports CMAF support, and the LOAD URL becomes the /spiegel path with
// chunked=true and the token instead of the session URL, whose ?x=1 is not carried over.
TEST_F(SAMSUNGWSDeviceTest, ACMAFAppGetsTheChunkedLiveStreamWithItsToken) {
    auto s = connectSession(rig, "http://127.0.0.1:8080/mirror/ws/0123?x=1", {"--cmaf"});
    ASSERT_TRUE(s.app);
    ASSERT_TRUE(waitForInstruction(rig, *s.app, {{"instruction", "PLAY"}}));
    EXPECT_TRUE(s.device->doesSupportCMAF());
    json load;
    for (const auto& i : instructions(*s.app))
        if (i.value("instruction", "") == "LOAD") load = i;
    EXPECT_EQ(load, json({{"instruction", "LOAD"},
                          {"url", "http://127.0.0.1:8080/spiegel?chunked=true&token=tok"},
                          {"type", "video/vnd.dlna.mpeg-tts"}}));
}

TEST_F(SAMSUNGWSDeviceTest, ControlsReachTheAppAndItsRepliesAreReported) {
    auto s = connectSession(rig, "http://127.0.0.1:8080/media/clip.m3u8", {});
    ASSERT_TRUE(s.app);
    ASSERT_TRUE(waitForInstruction(rig, *s.app, {{"instruction", "PLAY"}}));
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return s.device->playbackState() == ReceiverPlaybackState::Playing; }));
    // A .m3u8 URL is loaded with the HLS MIME type, where the mirror URLs above got the DLNA
    // MPEG-TTS type.
    EXPECT_EQ(instructions(*s.app)[1].value("type", ""), "application/vnd.apple.mpegurl");

    s.device->pauseMedia();
    ASSERT_TRUE(waitForInstruction(rig, *s.app, {{"instruction", "PAUSE"}}));
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return s.device->playbackState() == ReceiverPlaybackState::Paused; }));
    s.device->pauseMedia();  // paused: the toggle resumes
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return s.device->playbackState() == ReceiverPlaybackState::Playing; }));
    s.device->seekMedia(30);
    ASSERT_TRUE(waitForInstruction(rig, *s.app, {{"instruction", "SEEK"}, {"position", 30}}));
    s.device->getPosition();
    s.device->stopMedia();
    ASSERT_TRUE(waitForInstruction(rig, *s.app, {{"instruction", "STOP"}}));
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return s.device->playbackState() == ReceiverPlaybackState::Stopped; }));
    // Every progress notification is counted here, from the initial "none" through the final
    // "stopped".
    const auto statuses = rig.postedNames(OVLWSMediaPlaybackProgressNotification);
    EXPECT_EQ(statuses, (std::vector<std::string>{"none", "ready", "playing", "paused", "playing", "playing", "stopped"}));

    // The app closes its socket, which must move the device to SocketClosed.
    ASSERT_TRUE(s.app->command({{"cmd", "close"}}));
    ASSERT_TRUE(pumpUntil(rig.loop, [&] { return s.device->nativeAppState() == State::SocketClosed; }));
    // Nothing is sent into a closed connection.
    s.device->stopMedia();
    // The server holds no connection to the app's address, so the stop after the close went
    // nowhere.
    EXPECT_FALSE(rig.server->isConnectedTo("127.0.0.1"));
}

// Each message applies isCMAF and rotation first, then maps its status word to a playback state.
// An unknown word or a missing status leaves the state as it was, original_resolution never turns
// on the need for the original resolution, and every message posts exactly one notification that
// carries it.
TEST_F(SAMSUNGWSDeviceTest, RepliesApplyTheirKeysBeforeTheStatusWord) {
    auto device = rig.makeDevice();
    struct Case {
        platform::ValueDictionary message;
        ReceiverPlaybackState state;
        bool cmaf;
        bool rotation;
    };
    const Case cases[] = {
        {{{"status", "buffering"}, {"isCMAF", true}, {"rotation", true}}, ReceiverPlaybackState::Buffering, true, true},
        {{{"status", "dancing"}}, ReceiverPlaybackState::Buffering, true, true},  // unknown word: unchanged
        {{{"position", 4}}, ReceiverPlaybackState::Buffering, true, true},
        {{{"status", "finished"}, {"isCMAF", false}}, ReceiverPlaybackState::Finished, false, true},
        {{{"status", "error"}, {"rotation", false}, {"original_resolution", true}}, ReceiverPlaybackState::Error, false, false},
    };
    // Clearing first lets the running count match rig.posted.size() after each message.
    rig.posted.clear();
    size_t posted = 0;
    for (const auto& c : cases) {
        device->processMessage(c.message);
        EXPECT_EQ(device->playbackState(), c.state);
        EXPECT_EQ(device->doesSupportCMAF(), c.cmaf);
        EXPECT_EQ(device->doesNativePlayerHandleStreamOrientation(), c.rotation);
        EXPECT_EQ(device->doesNativePlayerNeedOriginalResolution(), false);
        ASSERT_EQ(rig.posted.size(), ++posted);
        EXPECT_EQ(rig.posted.back().second, c.message);
    }
}

// Alias, kind and uuid follow the active flag and the URL. An inactive device, a software-encoder
// mirror URL or a file URL keeps the DLNA identity. An active device with no URL takes the native
// alias but stays a UPnP renderer under the host uuid, and only an active device with a /mirror/ws
// stream becomes a receiver app. getDLNAUUID is "uuid:dlna-1" in every case.
TEST_F(SAMSUNGWSDeviceTest, IdentityFollowsThePath) {
    struct Case {
        const char* name;
        bool active;
        std::optional<std::string> url;
        const char* alias;
        OVLRendererKind kind;
        const char* uuid;
    };
    const Case cases[] = {
        {"inactive", false, "http://h/mirror/ws/1", "SamsungTV", OVLRendererKind::UPnPRenderer, "uuid:dlna-1"},
        {"active, no URL", true, std::nullopt, "SamsungTVNative", OVLRendererKind::UPnPRenderer, "127.0.0.1"},
        {"active, stream", true, "http://h/mirror/ws/1", "SamsungTVNative", OVLRendererKind::ReceiverApp, "127.0.0.1"},
        {"software encoder", true, "mirror://OurScreen?noHWEncoder=true", "SamsungTV", OVLRendererKind::UPnPRenderer,
         "uuid:dlna-1"},
        {"file", true, "file:///home/u/clip.mp4", "SamsungTV", OVLRendererKind::UPnPRenderer, "uuid:dlna-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = rig.makeDevice();
        device->setIsActiveWSDevice(c.active);
        device->setPlaybackURL(c.url);
        EXPECT_EQ(device->alias(), c.alias);
        EXPECT_EQ(device->mrType(), c.kind);
        EXPECT_EQ(device->uuid(), c.uuid);
        EXPECT_EQ(device->getDLNAUUID(), "uuid:dlna-1");
    }

    // Moving to the DLNA path drops the TV as current and files it again.
    auto device = rig.makeDevice();
    device->setIsActiveWSDevice(true);
    device->setPlaybackURL("http://h/mirror/ws/1");
    rig.registry.current = device;
    const auto readded = rig.registry.count("add");
    // Switching the current native device to a software-encoder URL unsets it once and adds it
    // once; setting the same URL again adds nothing more.
    device->setPlaybackURL("mirror://OurScreen?noHWEncoder=true");
    EXPECT_EQ(rig.registry.count("unset"), 1u);
    EXPECT_EQ(rig.registry.count("add"), readded + 1);
    device->setPlaybackURL("mirror://OurScreen?noHWEncoder=true");
    EXPECT_EQ(rig.registry.count("add"), readded + 1);

    // Asking whether the native player is supported forgets the URL.
    device->setPlaybackURL("http://h/mirror/ws/1");
    // The query answers true and also clears the URL, so the kind falls back to UPnP even though
    // the stream URL was set.
    EXPECT_EQ(device->doesSupportNativePlayerForDevice(), true);
    EXPECT_EQ(device->mrType(), OVLRendererKind::UPnPRenderer);

    auto twin = rig.makeDevice();
    // An own UUID with the "_zuz" suffix gives the "_Manual" native alias, and uuid() returns that
    // own UUID.
    twin->setOwnUUID("127.0.0.1_zuz");
    EXPECT_EQ(twin->alias(), "SamsungTVNative_Manual");
    EXPECT_EQ(twin->uuid(), "127.0.0.1_zuz");
}

// The property values are the strings "yes" and "no"; an appID of "nil" leaves appID empty, and
// any other appID is stored and shows in descriptionDict.
TEST_F(SAMSUNGWSDeviceTest, PropertiesTakeTheAppIDUnlessItIsNil) {
    auto device = rig.makeDevice();
    device->initWithProperties({{"isActiveWSDevice", "yes"}, {"appID", "nil"}});
    EXPECT_TRUE(device->isActiveWSDevice());
    EXPECT_EQ(device->appID(), std::nullopt);
    device->initWithProperties({{"isActiveWSDevice", "no"}, {"appID", "Some.App"}});
    EXPECT_FALSE(device->isActiveWSDevice());
    EXPECT_EQ(device->appID(), "Some.App");
    EXPECT_EQ(device->descriptionDict()["appID"].stringValue(), "Some.App");
}
