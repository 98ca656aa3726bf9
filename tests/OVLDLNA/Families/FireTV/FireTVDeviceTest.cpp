/*
 * Runs FireTVDevice's DIAL calls against a Python DIAL server on loopback, started for each test
 * and skipped when it cannot start. A separate record test needs no network. JSON commands tell
 * the peer which state the app is in, and the peer reports each request it serves, so tests check
 * both the callback's answer and the exact GET/POST sequence. Callbacks arrive through a
 * ManualRunLoop, so tests pump it while real HTTP replies come in. device() builds a Fire TV from
 * a DIAL record and, given a uuid, merges in a renderer record as though the app's renderer had
 * been found.
 */
#include "OVLDLNA/Families/FireTV/FireTVDevice.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "fakes/JsonLinePeer.h"
#include "fakes/PeerAvailability.h"
#include "fakes/SourceTree.h"
#include "fakes/WaitUntil.h"
#include "platform/CurlHttpClient.h"
#include "platform/HttpClient.h"
#include "platform/ManualRunLoop.h"
#include "platform/NotificationCenter.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

class RecordingDelegate : public FireTVDeviceDelegate {
public:
    void FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>&, bool) override {}
    // Only removals are counted; the install-check test resets the count for each case and reads
    // it.
    void FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>&) override { ++removed; }
    void FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>&) override {}
    std::atomic<int> removed{0};
};

// tests/peers/firetv/dial_peer.py: the Fire TV's DIAL server on loopback.
class FireTVDialTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        peer = fakes::JsonLinePeer::start(
            {"python3", (fakes::sourceRoot() / "tests/peers/firetv/dial_peer.py").string(), "127.0.0.1"}, &whyNot);
        if (!peer) ORV_PEER_UNAVAILABLE("DIAL peer unavailable: " + whyNot);
    }
    void TearDown() override {
        // Devices are dropped first. The loop is then run until a pass does nothing, waiting up to
        // 200 ms, so work left behind by the devices finishes before the loop goes.
        devices.clear();
        fakes::waitUntil([&] { return loop.runUntilIdle() == 0; }, 200ms, 20ms);
    }

    std::string appsURL() const {
        // The port comes from the peer's ready message, so this works only after SetUp has started
        // the peer.
        return "http://127.0.0.1:" + std::to_string(peer->ready()["port"].get<int>()) + "/apps/";
    }
    // A Fire TV found by DIAL; `dlnaUuid` as if the app's renderer was merged into it.
    std::shared_ptr<FireTVDevice> device(std::optional<std::string> appUrl, std::optional<std::string> dlnaUuid = {}) {
        OVLRendererDevice dial;
        dial.setUuid(std::string("dial-uuid"));
        dial.setFriendlyName(std::string("Den"));
        dial.setLocation(std::string("http://127.0.0.1:60000/dd.xml"));
        dial.setApplicationURL(std::move(appUrl));
        FireTVDevice::Environment env;
        env.center = &platform::NotificationCenter::defaultCenter();
        env.http = std::make_shared<platform::CurlHttpClient>();
        env.loop = &loop;
        env.dialAppName = "tv.orvano.mirror";
        // Stores each default under the mutex, in the shared map.
        env.setUserDefaultBool = [this](const std::string& key, bool value) {
            std::lock_guard lock(mutex);
            defaults[key] = value;
        };
        auto d = FireTVDevice::initFireTVDialDevice(dial, delegate, env);
        // With a renderer uuid the device takes that uuid and the "FireTV" alias, which the
        // install check expects before any reset.
        if (dlnaUuid) {
            OVLRendererDevice dmr;
            dmr.setUuid(*dlnaUuid);
            dmr.setLocation(std::string("http://127.0.0.1:49152/dmr.xml"));
            d->updateFireTVDMRDevicePropertiesInDevice(dmr);
        }
        // Kept so that TearDown can drop every device before draining the loop.
        devices.push_back(d);
        return d;
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        // Each request event becomes "METHOD path", for example "GET /apps/tv.orvano.mirror".
        for (const auto& e : peer->eventsNamed("request"))
            out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
        return out;
    }
    // Runs the loop until `done` holds; the peer answers in real time.
    template <class F>
    bool pumpUntil(F done) {
        // Each poll first drains the loop, so replies already received reach their callbacks, and
        // then tests the condition. It polls every 5 ms, up to fakes::kPatience.
        return fakes::waitUntil([&] {
            loop.runUntilIdle();
            return done();
        }, fakes::kPatience, 5ms);
    }

    std::unique_ptr<fakes::JsonLinePeer> peer;
    platform::ManualRunLoop loop;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::shared_ptr<FireTVDevice>> devices;
    std::mutex mutex;
    std::map<std::string, bool> defaults;
};

// A running app we have not heard from (its introduction lost with an earlier record of the
// TV) is started again, so that it looks our server up and introduces itself anew.
TEST_F(FireTVDialTest, LaunchPostsWhenTheAppIsStoppedOrRunsUnheard) {
    struct Case {
        const char* name;
        const char* state;
        std::optional<std::string> renderer;  // the app answers us as this renderer
        bool launched;
        std::vector<std::string> requests;
    };
    // The DIAL resource is the apps URL's path plus the app name.
    const std::string resource = "/apps/tv.orvano.mirror";
    const Case cases[] = {
        {"stopped", "stopped", std::nullopt, true, {"GET " + resource, "POST " + resource}},
        {"running, unheard", "running", std::nullopt, true, {"GET " + resource, "POST " + resource}},
        {"running, its renderer known", "running", "dmr-uuid", false, {"GET " + resource}},
        {"absent", "absent", std::nullopt, false, {"GET " + resource}},
    };
    // Counts the requests reported so far, so each case compares only the requests its own device
    // made.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer->command({{"cmd", "set"}, {"state", c.state}}));
        std::optional<bool> answer;
        // The application URL ends with a slash: the name follows it directly.
        device(appsURL(), c.renderer)->launchFireTVApp([&](bool launched) { answer = launched; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.launched);
        // The peer's report may lag its answer, so this waits until all of this case's requests
        // have been reported.
        ASSERT_TRUE(fakes::waitUntil([&] { return requests().size() >= seen + c.requests.size(); }));
        const auto all = requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(seen), all.end()), c.requests);
        seen = all.size();
    }
    // Without an application URL nothing is asked.
    std::optional<bool> answer;
    // With no application URL the answer is false after one pass of the loop.
    device(std::nullopt)->launchFireTVApp([&](bool launched) { answer = launched; });
    loop.runUntilIdle();
    EXPECT_EQ(answer, false);
}

// A stopped app still counts as installed. An absent app resets the device to its DIAL-only record
// and uuid. A server error answers false but keeps the merge. A refused connection answers false
// and reports one removal to the delegate.
TEST_F(FireTVDialTest, InstallCheck) {
    struct Case {
        const char* name;
        nlohmann::json set;
        bool closedPort;
        bool installed;
        bool reset;    // back to a DIAL-only record
        bool removed;  // dropped from the finder
    };
    const Case cases[] = {
        {"running", {{"state", "running"}, {"status", nullptr}}, false, true, false, false},
        {"stopped", {{"state", "stopped"}, {"status", nullptr}}, false, true, false, false},
        {"not installed", {{"state", "absent"}, {"status", nullptr}}, false, false, true, false},
        {"server error", {{"state", "running"}, {"status", 500}}, false, false, false, false},
        {"no answer", {{"state", "running"}, {"status", nullptr}}, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = c.set;
        set["cmd"] = "set";
        ASSERT_TRUE(peer->command(set));
        // Each case starts from zero removals.
        delegate->removed = 0;
        // A closed loopback port: the connection is refused.
        auto d = device(c.closedPort ? "http://127.0.0.1:9/apps/" : appsURL(), "dmr-uuid");
        // Every device starts merged, so the alias afterwards shows whether the check reset it.
        ASSERT_EQ(d->alias(), "FireTV");
        std::optional<bool> installed;
        d->isNativePlayerInstalled([&](bool yes) { installed = yes; });
        ASSERT_TRUE(pumpUntil([&] { return installed.has_value(); }));
        EXPECT_EQ(*installed, c.installed);
        EXPECT_EQ(d->dlnaUuid().has_value(), !c.reset);
        EXPECT_EQ(d->alias(), c.reset ? "FIRETVDIAL" : "FireTV");
        EXPECT_EQ(d->mrType(), c.reset ? OVLRendererKind::ReceiverApp : OVLRendererKind::UPnPRenderer);
        EXPECT_EQ(d->uuid(), c.reset ? "dial-uuid" : "dmr-uuid");
        EXPECT_EQ(delegate->removed, c.removed ? 1 : 0);
    }
}

TEST_F(FireTVDialTest, ReadinessWaitsForTheRendererAndRunningThenAnswersOnce) {
    // With the app's renderer known: launched, then ready once DIAL says "running". (The app
    // connected to our websocket server instead: FireTVReceiverAppTest.)
    std::vector<bool> answers;
    {
        // afterLaunch makes the peer report "running" once the POST arrives, so the device can
        // become ready after launching.
        ASSERT_TRUE(peer->command({{"cmd", "set"}, {"state", "stopped"}, {"afterLaunch", "running"}}));
        auto ready = device(appsURL(), std::string("dmr-uuid"));
        answers.clear();
        ready->launchNativePlayerIfRequired([&](bool yes) { answers.push_back(yes); });
        ASSERT_TRUE(pumpUntil([&] {
            // Each pass moves the clock one readiness tick, so the device polls DIAL again.
            loop.advance(FireTVDevice::kReadinessTick);
            return !answers.empty();
        }));
        EXPECT_EQ(answers, std::vector<bool>{true});
        EXPECT_LT(ready->progress(), 1.0);
        EXPECT_EQ(ready->isNativePlayerReady(), true);
    }

    // Without it the device never becomes ready: NO after 20 s on the clock, exactly once.
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"state", "stopped"}}));
    // There is no renderer uuid, so this device is not active and can never become ready.
    auto never = device(appsURL());
    ASSERT_FALSE(never->isActiveFireTVDevice());
    answers.clear();
    never->launchNativePlayerIfRequired([&](bool yes) { answers.push_back(yes); });
    // Waits until progress is 0 and the last request seen is the launch POST.
    ASSERT_TRUE(pumpUntil([&] { return never->progress() == 0 && requests().back().rfind("POST", 0) == 0; }));
    // Waits until the device has scheduled its timeout on the loop.
    ASSERT_TRUE(pumpUntil([&] { return loop.pendingCount() > 0; }));
    // 19.9 s is short of the 20 s limit and 20.1 s is past it, so the single false must arrive
    // between the two advances.
    loop.advance(19900ms);
    EXPECT_TRUE(answers.empty());
    loop.advance(200ms);
    EXPECT_EQ(answers, std::vector<bool>{false});
    // Another 5 s adds nothing: the answer is given only once.
    loop.advance(5s);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(never->isNativePlayerReady(), false);

    // Already running with its renderer known: nothing launched, ready at once.
    ASSERT_TRUE(peer->command({{"cmd", "set"}, {"state", "running"}}));
    const size_t before = requests().size();
    std::optional<bool> answer;
    device(appsURL(), std::optional<std::string>("dmr"))->launchNativePlayerIfRequired([&](bool yes) { answer = yes; });
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, true);
    // The peer's report of a request may reach us after its answer did.
    ASSERT_TRUE(fakes::waitUntil([&] { return requests().size() > before; }));
    const auto all = requests();
    // Every request since before is a GET, because the running app with a known renderer is not
    // launched.
    for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].rfind("GET", 0), 0u) << all[i];
}

// With only a DIAL uuid and an application URL, the record answers from what it was given. Host is
// a fixed marker string, both uuids are the DIAL uuid, the alias is the DIAL one, and ad support
// is false.
TEST(FireTVDeviceRecord, AnswersByHowItWasFound) {
    platform::ManualRunLoop loop;
    FireTVDevice::Environment env;
    env.center = &platform::NotificationCenter::defaultCenter();
    env.loop = &loop;
    env.dialAppName = "tv.orvano.mirror";
    OVLRendererDevice dial;
    dial.setUuid(std::string("dial-uuid"));
    dial.setApplicationURL(std::string("http://10.0.0.7:8009/apps/"));
    // No delegate is passed.
    auto noURL = FireTVDevice::initFireTVDialDevice(dial, {}, env);
    EXPECT_EQ(noURL->host(), "FireTVFlingNoIP");
    EXPECT_EQ(noURL->uuid(), "dial-uuid");
    EXPECT_EQ(noURL->firstAddedDeviceUuid(), "dial-uuid");
    EXPECT_EQ(noURL->alias(), "FIRETVDIAL");
    EXPECT_TRUE(noURL->supportsNativePlayer());
    std::optional<bool> ads;
    // The answer is set at once, with no pass of the loop.
    noURL->doesNativePlayerSupportAds([&](bool yes) { ads = yes; });
    EXPECT_EQ(ads, false);
    const auto d = noURL->descriptionDict();
    EXPECT_EQ(d["url"].stringValue(), "nil");
    EXPECT_EQ(d["isActiveFireTVDevice"].stringValue(), "no");
    EXPECT_EQ(d["super"]["uuid"].stringValue(), "dial-uuid");

    // Without a websocket server the app update is dropped and play waits for one.
    EXPECT_FALSE(noURL->sendAppInformationUpdate({{"deviceType", "Mac"}}));
    // Playing with no server schedules a retry on the loop. When the retry delay passes, another
    // retry is scheduled, so exactly one is pending each time.
    noURL->playMedia("http://10.0.0.2:8080/live.ts", std::string("video/mp2t"));
    EXPECT_EQ(loop.pendingCount(), 1u);
    loop.advance(FireTVDevice::kServerRetryDelay);
    EXPECT_EQ(loop.pendingCount(), 1u);  // tried again, and will again
}

}  // namespace
}  // namespace orv
