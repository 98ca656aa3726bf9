#include "OVLDLNA/Families/Roku/RokuDevice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fakes/HLSTestMedia.h"
#include "fakes/LogCapture.h"
#include "fakes/RokuPeer.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<RokuDevice> offlineDevice(platform::RunLoop& loop) {
    OVLRendererDevice record;
    record.setLocation(std::string("http://10.0.0.9:8060/"));
    RokuDevice::Environment env;
    env.center = &platform::NotificationCenter::defaultCenter();
    env.loop = &loop;
    env.rokuAppID = "483617";
    return RokuDevice::initWithDevice(record, {}, env);
}

TEST(RokuDeviceRecord, IdentityAndAnswers) {
    OVLRendererDevice record;
    record.setHost(std::string("10.0.0.9"));
    platform::ManualRunLoop loop;
    RokuDevice::Environment env;
    env.center = &platform::NotificationCenter::defaultCenter();
    env.loop = &loop;
    env.rokuAppID = "483617";
    auto device = RokuDevice::initWithDevice(record, {}, env);
    // Without a uuid: host and channel id; without a location: the ECP root of the host.
    EXPECT_EQ(device->uuid(), "10.0.0.9:483617");
    EXPECT_EQ(device->url(), "http://10.0.0.9:8060/");
    EXPECT_EQ(device->ipAddress(), "10.0.0.9");
    EXPECT_EQ(device->alias(), "ROKU");
    EXPECT_EQ(device->mrType(), OVLRendererKind::Roku);
    EXPECT_FALSE(device->isActive());
    EXPECT_TRUE(device->supportsNativeHLS());
    EXPECT_EQ(device->iconURL(), std::nullopt);
    EXPECT_EQ(RokuDevice::initWithDevice(record, {}, env, true)->alias(), "ROKU_Manual");
    const auto d = device->descriptionDict();
    EXPECT_EQ(d["class"].stringValue(), "RokuDevice");
    EXPECT_EQ(d["canMute"].stringValue(), "no");
    EXPECT_EQ(d["iconURL"].stringValue(), "nil");
}

TEST(RokuDeviceRecord, AppIdSearchTakesTheIdOfTheMatchingLine) {
    struct Case {
        const char* body;
        bool found;
        std::optional<std::string> appID;
    };
    platform::ManualRunLoop loop;
    const Case cases[] = {
        {"<apps>\n<app id=\"12\">Netflix</app>\n<app id=\"483617\" version=\"1\">Ours</app>\n</apps>", true, "483617"},
        // The match is on the lower-cased line, the id taken from the line as received: the
        // first text after `id="`, whatever attribute it ends.
        {"<APP ID=\"x\" type=\"appl\">483617</APP>\n<app dev_id=\"483617\" id=\"dev\">x</app>", true, "483617"},
        {"<app id=\"12\">Netflix</app>\n", false, std::nullopt},
        {"<app name=\"483617\">no id</app>\n<app id=\"483617>unclosed</app>", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto device = offlineDevice(loop);
        EXPECT_EQ(device->appIDFoundInData(c.body), c.found);
        EXPECT_EQ(device->appID(), c.appID);
    }
    // An empty id is stored but is no match; a later body without the channel keeps the id.
    auto device = offlineDevice(loop);
    EXPECT_FALSE(device->appIDFoundInData("<app id=\"\">483617</app>"));
    EXPECT_TRUE(device->appIDFoundInData("<app id=\"483617\"/>"));
    EXPECT_FALSE(device->appIDFoundInData("<app id=\"12\"/>"));
    EXPECT_EQ(device->appID(), "483617");
}

TEST(RokuDeviceRecord, LaunchFormatAndEncoding) {
    const auto proxy = [](const std::string& url) { return "http://h:1/hlswrapper/a.m3u8?src=" + url; };
    struct Case {
        const char* url;
        const char* contentType;
        const char* format;
        bool proxied;
    };
    const Case cases[] = {
        {"http://h/mirror/1", "video/mp2t", "ts", false},
        {"http://h/a.MP4", "", "mp4", false},
        {"http://h/LIVE.M3U8", "", "hls", true},
        {"http://h/live", "application/X-MPEGURL", "hls", true},
        {"http://h/live", "application/vnd.apple.mpegurl", "hls", true},
        {"http://h/a.m3u8", "video/mp4", "mp4", true},  // rewritten before the type overrides
        {"http://h/a.mp4", "video/vnd.dlna.mpeg-tts", "ts", false},
        {"http://h/a.mp4", "VIDEO/VND.DLNA.MPEG-TTS", "mp4", false},  // overrides compare exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.contentType);
        const auto [format, url] = RokuDevice::launchFormat(c.url, c.contentType, proxy);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(url, c.proxied ? proxy(c.url) : std::string(c.url));
    }
    EXPECT_EQ(RokuDevice::encodeQueryValue("http://h:8/a b?x=1&y=%20~-_.!*'();@+$,#[]"),
              "http%3A%2F%2Fh%3A8%2Fa%20b%3Fx%3D1%26y%3D%2520~-_.%21%2A%27%28%29%3B%40%2B%24%2C%23%5B%5D");
    EXPECT_EQ(RokuDevice::encodeQueryValue("\xC3\xA9"), "%C3%A9");
}

class RokuDeviceOnPeer : public fakes::RokuPeerTest {};

// The fake answers an independent ECP client (npm roku-client) as a player does.
TEST_F(RokuDeviceOnPeer, TheFakeServesTheRokuClientPackage) {
    const auto dir = fakes::sourceRoot() / "tests/peers/roku-client";
    if (!std::filesystem::exists(dir / "node_modules/roku-client"))
        ORV_PEER_UNAVAILABLE("npm roku-client is not installed (scripts/install-deps)");
    int status = 0;
    const std::string out = fakes::runShell("node '" + (dir / "check.js").string() + "' '" + ecpURL() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const auto result = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << out;
    bool ours = false;
    for (const auto& app : result["apps"]) ours = ours || (app["id"] == "483617" && app["type"] == "appl");
    EXPECT_TRUE(ours) << out;
    EXPECT_EQ(requestsSeen("/launch/483617", 1), 1u);
}

TEST_F(RokuDeviceOnPeer, TheFirstCheckFindsTheChannelOrNot) {
    struct Case {
        const char* name;
        bool installed;
        bool silent;
        const char* reported;
        bool reachable;
    };
    const Case cases[] = {
        {"installed", true, false, "detected roku-1 1", true},
        {"not installed", false, false, "detected roku-1 0", true},
        {"no answer within 1.5 s", true, true, "detected roku-1 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", c.installed}, {"silent", c.silent}}));
        delegate = std::make_shared<fakes::RecordingRokuDelegate>();
        auto device = makeDevice();
        const size_t before = requestsFor("/query/apps");
        device->fetchOrvanoAppID();
        if (c.silent) {
            ASSERT_TRUE(pumpUntil([&] { return requestsFor("/query/apps") > before; }));
            loop.advance(1400ms);
            EXPECT_TRUE(delegate->calls().empty());
            loop.advance(100ms);
        }
        ASSERT_TRUE(pumpUntil([&] { return !delegate->calls().empty(); }));
        EXPECT_EQ(delegate->calls(), std::vector<std::string>{c.reported});
        EXPECT_EQ(device->isReachable(), c.reachable);
        EXPECT_EQ(device->isActive(), c.installed && !c.silent);
        EXPECT_EQ(device->appID(), c.installed && !c.silent ? std::optional<std::string>("483617") : std::nullopt);
        device->invalidate();
    }
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"silent", false}}));
}

TEST_F(RokuDeviceOnPeer, HeartbeatOnePerDeviceFollowsTheChannelAndReportsALossOnce) {
    fakes::LogCapture log;
    auto device = makeDevice();
    device->fetchOrvanoAppID();
    ASSERT_TRUE(answer());  // the check finds the channel and sends the first probe
    ASSERT_TRUE(answer());
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"detected roku-1 1"});
    // A second check while the heartbeat runs starts no second probe chain.
    device->checkWhetherDeviceIsActive();
    ASSERT_TRUE(answer());
    const auto probe = [&] {
        const size_t before = requestsFor("/query/apps");
        loop.advance(RokuDevice::kHeartbeatInterval);
        EXPECT_TRUE(answer());
        settle();
        EXPECT_EQ(requestsFor("/query/apps"), before + 1);
    };
    probe();
    probe();

    // Uninstalled, then installed again: each change is reported once.
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", false}}));
    probe();
    probe();
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", true}}));
    probe();
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"detected roku-1 1", "detected roku-1 0", "detected roku-1 1"}));

    // Four misses and an answer keep the device; five misses in a row lose it, once.
    const auto miss = [&](auto delay) {
        const size_t before = requestsFor("/query/apps");
        loop.advance(delay);
        EXPECT_TRUE(fakes::waitUntil([&] { return requestsFor("/query/apps") > before; }));
        loop.advance(RokuDevice::kCheckTimeout);
    };
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"silent", true}}));
    miss(RokuDevice::kHeartbeatInterval);
    for (int i = 0; i < 3; ++i) miss(RokuDevice::kFlatlineRetry);
    EXPECT_TRUE(log.contains("We have a flatline!!!"));
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"silent", false}}));
    settle();  // the late answers to the missed probes count for nothing
    loop.advance(RokuDevice::kFlatlineRetry);
    ASSERT_TRUE(answer());
    EXPECT_TRUE(log.contains("We have a pulse.. The patient is not dead"));
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"silent", true}}));
    miss(RokuDevice::kHeartbeatInterval);
    for (int i = 0; i < 4; ++i) miss(RokuDevice::kFlatlineRetry);
    const auto calls = delegate->calls();
    EXPECT_EQ(calls.back(), "lost roku-1");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "lost roku-1"), 1);
    const size_t after = requestsFor("/query/apps");
    loop.advance(10s);
    settle();
    EXPECT_EQ(requestsFor("/query/apps"), after);
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"silent", false}}));
}

// A whole progress line as the channel streams it.
constexpr char kFloodLine[] = "{\"status\":\"playing\",\"session\":\"s1\",\"position\":12.5,\"duration\":60}\n";

std::string progressText(const std::vector<platform::ValueDictionary>& all) {
    std::string out;
    for (const auto& p : all) {
        out += p["status"].stringValue() + "/" + p["session"].stringValue() + "/" +
               (p["position"].isNull() ? "-" : fmt::format("{:g}", p["position"].doubleValue())) + "/" +
               (p["duration"].isNull() ? "-" : fmt::format("{:g}", p["duration"].doubleValue())) + ";";
    }
    return out;
}

TEST_F(RokuDeviceOnPeer, ALaunchChecksFirstThenDrivesTheChannelOverItsSocket) {
    auto device = makeDevice();
    device->playMedia("http://127.0.0.1:8080/mirror/7?token=a b&x=%20", "video/mp2t");
    // The peer reports its control connection and its HTTP requests from different threads; the
    // device may query the apps again once the channel runs.
    const auto launchRequest = [&]() -> std::optional<nlohmann::json> {
        for (const auto& r : peer->eventsNamed("request"))
            if (r["method"] == "POST") return r;
        return std::nullopt;
    };
    ASSERT_TRUE(pumpUntil([&] { return !peer->eventsNamed("connected").empty() && launchRequest(); }))
        << nlohmann::json(peer->eventsNamed("request")).dump();
    const auto requests = peer->eventsNamed("request");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"], "/query/apps");
    const auto launch = *launchRequest();
    EXPECT_EQ(launch["method"], "POST");
    EXPECT_EQ(launch["target"],
              "/launch/483617?streamformat=ts&url=http%3A%2F%2F127.0.0.1%3A8080%2Fmirror%2F7%3Ftoken%3Da%20b%26x%3D%2520");

    // At connect the app information goes out, the position request a second later.
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/appupdate MacOS landscape"; }));
    loop.advance(RokuDevice::kPositionRequestDelay);
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/appupdate MacOS landscapeGET position"; }));

    // Progress lines split across writes, blank and short lines, garbage, and a last line
    // without its end.
    for (const char* piece : {"[{\"status\":\"play", "ing\",\"position\":12.5,\"duration\":60}]\n\n  \n{}\n",
                              "not json at all\n[]\n", "{\"status\":\"paused\",\"session\":\"s1\",\"position\":\"3.5\",",
                              "\"duration\":\"10\"}"}) {
        ASSERT_TRUE(peer->command({{"cmd", "send"}, {"data", piece}}));
        settle();
    }
    ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() >= 2; }));
    settle();
    EXPECT_EQ(progressText(progressSoFar()), "playing//12.5/60;paused/s1/3.5/10;");

    // Commands on the open connection, each one write of its text.
    const std::string before = controlBytes();
    device->pauseMedia();
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == before + "action/pause"; }));
    device->seekMedia(42);
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == before + "action/pauseaction/seek 42"; }));

    // The channel closes: "stopped", and no reconnect until the next message.
    ASSERT_TRUE(peer->command({{"cmd", "close"}}));
    ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() == 3; }));
    EXPECT_EQ(progressText({progressSoFar().back()}), "stopped//-/-;");
    loop.advance(5s);
    settle();
    EXPECT_EQ(peer->eventsNamed("connected").size(), 1u);
    device->stopMedia();
    ASSERT_TRUE(pumpUntil([&] { return peer->eventsNamed("connected").size() == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == before + "action/pauseaction/seek 42action/stop"; }));
    loop.advance(2s);
    settle();
    EXPECT_EQ(controlBytes(), before + "action/pauseaction/seek 42action/stop");
}

// A channel that streams valid progress lines as fast as it can while the device's loop is
// busy: the control socket reads no further than the chunk the loop has not handled yet, so
// the loop's queue stays at one task; once the loop runs, reading resumes a chunk at a time;
// removing the device ends the connection while the channel still floods.
TEST_F(RokuDeviceOnPeer, AFloodWaitsForTheLoopAndRemovingTheDeviceEndsItAtOnce) {
    auto device = makeDevice();
    device->stopMedia();
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stop"; }));
    loop.advance(1s);  // the write's time-out passes: nothing of ours waits on the loop any more
    const size_t idle = loop.pendingCount();

    ASSERT_TRUE(peer->command({{"cmd", "flood"}, {"data", kFloodLine}}));
    // The loop does not run. A reader that keeps reading posts a chunk after chunk to it and
    // never lets the channel stall.
    const bool stalled = fakes::waitUntil([&] { return peer->count("stalled") > 0 || loop.pendingCount() > idle + 64; });
    ASSERT_LE(loop.pendingCount(), idle + 1) << "the socket read on while the loop was busy";
    ASSERT_TRUE(stalled);
    const auto stalledAt = peer->eventsNamed("stalled").front()["bytes"].get<size_t>();

    // The loop runs again: the lines come through, one chunk waiting at a time.
    size_t mostWaiting = 0;
    ASSERT_TRUE(pumpUntil([&] {
        mostWaiting = std::max(mostWaiting, loop.pendingCount());
        return progressSoFar().size() > 2000;
    }));
    EXPECT_LE(mostWaiting, idle + 1);
    const auto seen = progressSoFar();
    EXPECT_EQ(progressText({seen.front(), seen.back()}), "playing/s1/12.5/60;playing/s1/12.5/60;");

    // Removed in the middle of the flood: the channel sees its connection end.
    ASSERT_EQ(peer->count("flood-ended"), 0u);
    device->invalidate();
    ASSERT_TRUE(peer->waitForEvent("flood-ended"));
    EXPECT_GT(peer->eventsNamed("flood-ended").front()["bytes"].get<size_t>(), stalledAt);
}

// The channel goes away in the middle of a flood, its last line cut: every whole line it sent
// is reported once, then "stopped"; the next command connects afresh, and the cut line of the
// old connection does not run into the first line of the new one.
TEST_F(RokuDeviceOnPeer, AfterAFloodedConnectionEndsTheNextStartsClean) {
    auto device = makeDevice();
    device->stopMedia();
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stop"; }));
    const size_t lineBytes = std::string(kFloodLine).size();
    const size_t lines = 1000;
    ASSERT_TRUE(peer->command({{"cmd", "flood"}, {"data", kFloodLine}, {"bytes", lines * lineBytes + lineBytes / 2}}));
    ASSERT_TRUE(peer->waitForEvent("flood-ended"));
    ASSERT_TRUE(peer->command({{"cmd", "close"}}));
    ASSERT_TRUE(pumpUntil([&] {
        const auto all = progressSoFar();
        return !all.empty() && all.back()["status"].stringValue() == "stopped";
    }));
    const auto old = progressSoFar();
    ASSERT_EQ(old.size(), lines + 1);
    EXPECT_EQ(progressText({old[0], old[lines - 1]}), "playing/s1/12.5/60;playing/s1/12.5/60;");

    device->pauseMedia();
    ASSERT_TRUE(pumpUntil([&] { return peer->eventsNamed("connected").size() == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stopaction/pause"; }));
    ASSERT_TRUE(peer->command({{"cmd", "send"}, {"data", "{\"status\":\"paused\",\"session\":\"s2\",\"position\":7}\n"}}));
    ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() > old.size(); }));
    settle();
    const auto now = progressSoFar();
    EXPECT_EQ(progressText({now.begin() + old.size(), now.end()}), "paused/s2/7/0;");
}

TEST_F(RokuDeviceOnPeer, WithoutTheChannelNothingIsLaunched) {
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", false}}));
    auto device = makeDevice();
    device->playMedia("http://127.0.0.1:8080/a.mp4", "video/mp4");
    ASSERT_TRUE(pumpUntil([&] { return requestsFor("/query/apps") == 1; }));
    settle();
    EXPECT_EQ(peer->eventsNamed("request").size(), 1u);
    EXPECT_TRUE(peer->eventsNamed("connected").empty());
}

TEST_F(RokuDeviceOnPeer, OnlyTheLastMessageWaitsForTheConnection) {
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"refuse", true}}));
    auto device = makeDevice();
    device->pauseMedia();
    ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() == 1; }));  // refused: "stopped"
    device->stopMedia();
    ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() == 2; }));
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"refuse", false}}));
    loop.advance(RokuDevice::kReconnectDelay);
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stop"; }));
    loop.advance(3s);
    settle();
    EXPECT_EQ(controlBytes(), "action/stop");  // no app information, no position request
    EXPECT_EQ(peer->eventsNamed("connected").size(), 1u);
}

TEST_F(RokuDeviceOnPeer, RefusedConnectionsAreTriedFortyTimesInACycle) {
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"refuse", true}}));
    auto device = makeDevice();
    device->pauseMedia();
    for (int attempt = 1; attempt <= RokuDevice::kMaxConnectAttempts; ++attempt) {
        ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() == size_t(attempt); })) << attempt;
        loop.advance(RokuDevice::kReconnectDelay);
    }
    loop.advance(10s);
    settle();
    EXPECT_EQ(progressSoFar().size(), size_t(RokuDevice::kMaxConnectAttempts));
    // A new message starts a new cycle.
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"refuse", false}}));
    device->stopMedia();
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stop"; }));
}

TEST_F(RokuDeviceOnPeer, ALaunchAfterAWrittenMessageSendsTheAppInformationInstead) {
    auto device = makeDevice();
    device->checkWhetherDeviceIsActive();
    ASSERT_TRUE(answer());
    device->stopMedia();
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stop"; }));
    ASSERT_TRUE(peer->command({{"cmd", "close"}}));
    ASSERT_TRUE(pumpUntil([&] { return progressSoFar().size() == 1; }));
    device->playMedia("http://127.0.0.1:8080/a.mp4", "");
    ASSERT_TRUE(pumpUntil([&] { return peer->eventsNamed("connected").size() == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stopaction/appupdate MacOS landscape"; }));
    loop.advance(RokuDevice::kPositionRequestDelay);
    ASSERT_TRUE(pumpUntil([&] { return controlBytes() == "action/stopaction/appupdate MacOS landscapeGET position"; }));
    EXPECT_EQ(requestsSeen("/launch/483617?streamformat=mp4&url=http%3A%2F%2F127.0.0.1%3A8080%2Fa.mp4", 1), 1u);
}

TEST_F(RokuDeviceOnPeer, TheStorePageIsFollowedUpUntilInstalledOrForFiveMinutes) {
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", false}}));
    auto device = makeDevice();
    device->addChannel("483617");
    ASSERT_TRUE(answer());
    EXPECT_EQ(requestsSeen("/launch/11?contentID=483617", 1), 1u);
    loop.advance(RokuDevice::kFirstInstallCheck);
    ASSERT_TRUE(answer());
    loop.advance(RokuDevice::kInstallCheckInterval);
    ASSERT_TRUE(answer());
    EXPECT_EQ(requestsSeen("/query/apps", 2), 2u);
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", true}}));
    loop.advance(RokuDevice::kInstallCheckInterval);
    ASSERT_TRUE(answer());
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"active roku-1"});
    EXPECT_TRUE(device->isActive());
    device->invalidate();  // ends its heartbeat
    settle();              // whose last probe may still be answered

    // Never installed: the follow-ups end after five minutes.
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"installed", false}}));
    auto other = makeDevice("roku-2");
    other->addChannel("483617");
    ASSERT_TRUE(answer());
    loop.advance(RokuDevice::kFirstInstallCheck);
    ASSERT_TRUE(answer());
    // At 10 s, then every 5 s up to 5 minutes: 59 checks, and none after.
    for (auto waited = RokuDevice::kFirstInstallCheck + RokuDevice::kInstallCheckInterval; waited <= 5min;
         waited += RokuDevice::kInstallCheckInterval) {
        loop.advance(RokuDevice::kInstallCheckInterval);
        ASSERT_TRUE(answer()) << "no check at " << waited.count() << " s";
    }
    settle();  // the peer's report of the last check is in
    const size_t checks = requestsFor("/query/apps");
    loop.advance(RokuDevice::kInstallCheckInterval);
    settle();
    EXPECT_EQ(requestsFor("/query/apps"), checks) << "a check after five minutes";
    // A removed device stops following up at once.
    auto third = makeDevice("roku-3");
    third->addChannel("483617");
    ASSERT_TRUE(answer());
    third->invalidate();
    settle();
    const size_t before = requestsFor("/query/apps");
    loop.advance(1min);
    settle();
    EXPECT_EQ(requestsFor("/query/apps"), before);
}

}  // namespace
}  // namespace orv
