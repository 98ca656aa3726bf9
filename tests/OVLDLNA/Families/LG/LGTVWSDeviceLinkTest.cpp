/*
 * Runs LGTVWSDevice against FakeLGTV, a WebSocket peer that reports back what it received and the
 * events it raised. It checks PIN pairing, storage of the client key and the TV's certificate pin
 * in a SecretStore, and malformed or repeated TV messages. It also covers the app-list, launch,
 * close and store-page requests, and reconnecting after a lost link. Network I/O runs on an
 * AsioRunLoop while device callbacks run on a ManualRunLoop, so every wait runs the loop until
 * idle and then checks a condition, repeated through waitUntil. Loop time moves only by advance,
 * which is how time-outs and polls are tested without sleeping. A last test runs an independent
 * Node client against the fake TV.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "OVLDLNA/Families/LG/LGTVWSDevice.h"
#include "fakes/FakeReceiverAppServer.h"
#include "fakes/FakeLGTV.h"
#include "fakes/LogCapture.h"
#include "fakes/PeerAvailability.h"
#include "fakes/WaitUntil.h"
#include "platform/AsioRunLoop.h"
#include "platform/ManualRunLoop.h"
#include "platform/SecretStore.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LGTVWSDeviceLinkTest : public ::testing::Test {
protected:
    // Skips the test through ORV_PEER_UNAVAILABLE when the fake TV cannot start. It then makes a
    // temporary directory with mkdtemp for the secret store. The store file sits in a subfolder,
    // so the test can later check the permissions of both the file and its folder.
    void SetUp() override {
        std::string why;
        tv_ = fakes::FakeLGTV::start(&why);
        if (!tv_) ORV_PEER_UNAVAILABLE(why);
        char pattern[] = "/tmp/orv-lgsecrets-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        secrets_ = std::make_unique<platform::SecretStore>(dir_ / "secrets" / "secrets.json");
        network_.start();
    }
    // Devices go first, and the loop runs once more so anything they left on it runs while the
    // network loop is still up. Only then is the network stopped and the directory removed. An
    // empty dir_ skips removal, and removal errors are ignored.
    void TearDown() override {
        devices_.clear();
        loop_.runUntilIdle();
        network_.stop();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    // Every device shares the fixture's loops, secret store and fake TV port. Each socket it asks
    // for is counted in socketsMade_, which lets a test show that no reconnect happened. The app
    // server is reached through a weak_ptr, so the device never keeps it alive. Its address and
    // port are what the launch test expects the TV to receive.
    std::shared_ptr<LGTVWSDevice> makeDevice(const std::string& uuid = "tv-1") {
        LGTVWSDevice::Services s;
        s.mainLoop = &loop_;
        s.makeSocket = [this](const std::string& host, uint16_t port, const std::optional<std::string>& pin,
                              std::weak_ptr<LGSRWebSocketDelegate> delegate) {
            ++socketsMade_;
            return fakes::FakeLGTV::socketTo(network_.ioContext(), loop_, host, port, pin, std::move(delegate));
        };
        s.secrets = secrets_.get();
        s.receiverAppID = fakes::FakeLGTV::kAppID;
        s.applicationName = "Orvanelle";
        s.tvPort = tv_->port();
        server_->address = "10.0.0.5";
        server_->listenPort = 9001;
        s.appServer = [weak = std::weak_ptr(server_)] { return weak.lock(); };
        platform::ValueDictionary d{{"serviceId", "webOS TV"}, {"address", "127.0.0.1"}, {"UUID", uuid},
                                    {"friendlyName", "Living room"}, {"ZUZ", "false"}};
        auto device = LGTVWSDevice::initWithDictionary(d, s);
        devices_.push_back(device);
        return device;
    }

    bool pump(const std::function<bool()>& done) {
        return fakes::waitUntil([&] {
            loop_.runUntilIdle();
            return done();
        });
    }

    // Counts the received messages that contain "listApps", adding the bool 1 for each match, so a
    // test can see new app-list requests.
    size_t listRequests() const {
        size_t n = 0;
        for (const auto& text : tv_->received()) n += text.find("listApps") != std::string::npos;
        return n;
    }

    // Fresh device, registration, PIN shown, right PIN: the device is paired.
    std::shared_ptr<LGTVWSDevice> pairedDevice() {
        // The prompt count is taken before the device starts, so the wait below needs a new prompt
        // rather than one left from an earlier pairing.
        const size_t pinsBefore = tv_->peer().count("pinShown");
        auto device = makeDevice();
        device->start();
        std::optional<bool> installed;
        // Asking whether the app is installed is what starts registration here, since a device
        // without a stored key does not register on start.
        device->isNativePlayerInstalled([&](bool ok) { installed = ok; });
        EXPECT_TRUE(pump([&] { return tv_->peer().count("pinShown") > pinsBefore; }));
        device->sendPin(fakes::FakeLGTV::kPIN, nullptr);
        EXPECT_TRUE(pump([&] { return installed.has_value(); }));
        // Every list request of the pairing answered: no time-out left running.
        EXPECT_TRUE(pump([&] { return loop_.pendingCount() == 0; }));
        return device;
    }

    platform::AsioRunLoop network_{"lg-device-network"};
    platform::ManualRunLoop loop_;
    std::unique_ptr<fakes::FakeLGTV> tv_;
    fs::path dir_;
    std::unique_ptr<platform::SecretStore> secrets_;
    std::shared_ptr<fakes::FakeReceiverAppServer> server_ = std::make_shared<fakes::FakeReceiverAppServer>();
    std::vector<std::shared_ptr<LGTVWSDevice>> devices_;
    size_t socketsMade_ = 0;
};

// The popover asks whether the app is installed on a TV that is not paired yet: the device
// takes the question (so no "install" hint), pairs meanwhile (so the PIN prompt shows), and
// answers once, after the right PIN.
TEST_F(LGTVWSDeviceLinkTest, PairsWithThePINAfterAWrongOneAndStoresKeyAndPinForTheUserOnly) {
    // Captures log output so the end of the test can check that neither PIN nor the stored key was
    // ever logged.
    fakes::LogCapture log;
    auto device = makeDevice();
    device->start();
    ASSERT_TRUE(pump([&] { return device->socketOpened(); }));
    EXPECT_EQ(device->isConnecting(), false) << "no stored key: no registration until a need";

    std::vector<bool> answers;
    EXPECT_TRUE(device->isNativePlayerInstalled([&](bool ok) { answers.push_back(ok); })) << "the device answers later";
    ASSERT_TRUE(tv_->peer().waitForEvent("pinShown"));
    // Runs the loop so any answer the prompt might have caused reaches answers before it is
    // checked empty.
    loop_.runUntilIdle();
    EXPECT_TRUE(answers.empty()) << "no answer while the TV shows its PIN";
    EXPECT_EQ(device->isConnecting(), true) << "what brings up the PIN prompt";
    // The TV reports what it received before it shows the PIN.
    const auto received = tv_->received();
    ASSERT_EQ(received.size(), 2u) << "nothing but the hello before the registration";
    EXPECT_EQ(received[0], LGSRWebSocket::kHello);
    const auto registration = nlohmann::json::parse(received[1]);
    EXPECT_EQ(registration["type"], "register");
    EXPECT_EQ(registration["payload"]["pairingType"], "PIN");
    EXPECT_FALSE(registration["payload"].contains("client-key"));
    EXPECT_EQ(registration["payload"]["manifest"]["permissions"].size(), 19u);
    EXPECT_EQ(registration["payload"]["manifest"]["appId"].get<std::string>().size(), 24u);

    device->sendPin("12a4", nullptr);  // not digits: never sent
    // The fake TV must refuse this PIN, moving the state to WrongPIN. The last message it received
    // must be exactly this setPin request, so the rejected "12a4" sent nothing in between.
    device->sendPin("31415926", nullptr);
    ASSERT_TRUE(pump([&] { return device->connectionPermissionState() == OVLConnectionPermissionState::WrongPIN; }));
    ASSERT_TRUE(tv_->caughtUp());
    EXPECT_EQ(tv_->received().back(),
              R"({"id":"2","payload":{"pin":"31415926"},"type":"request","uri":"ssap://pairing/setPin"})");
    EXPECT_FALSE(secrets_->stringForKey("key_for_tv-1"));

    EXPECT_TRUE(answers.empty()) << "a wrong PIN leaves the TV's PIN on screen";
    EXPECT_EQ(device->isConnecting(), true);

    device->sendPin(fakes::FakeLGTV::kPIN, nullptr);
    // The answer and then the last pending time-out must both settle before the state is read.
    // caughtUp makes sure the TV has reported everything it received.
    ASSERT_TRUE(pump([&] { return !answers.empty(); }));
    ASSERT_TRUE(pump([&] { return loop_.pendingCount() == 0; }));
    ASSERT_TRUE(tv_->caughtUp());
    loop_.runUntilIdle();
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    EXPECT_EQ(device->connectionPermissionState(), OVLConnectionPermissionState::Granted);
    EXPECT_EQ(device->installationState(), LGTVInstallationState::Installed);
    EXPECT_TRUE(device->isActive());
    // 5.2 is the version the fake TV's hello gives, which is at or above the 3.5 CMAF cut seen in
    // the reply tests.
    EXPECT_EQ(device->getDeviceOSVersion(), 5.2);
    EXPECT_TRUE(device->doesSupportCMAF());
    // No message sent to the TV may contain the rejected PIN.
    for (const auto& text : tv_->received()) EXPECT_EQ(text.find("12a4"), std::string::npos);

    ASSERT_TRUE(secrets_->stringForKey("key_for_tv-1"));
    // The TV's certificate pin is stored beside the key, both under names built from the device
    // UUID, so a later connection can notice a changed certificate.
    EXPECT_EQ(secrets_->stringForKey("certpin_for_tv-1"), tv_->keyPin());
    const std::string logged = log.text();
    for (const std::string& secret : {std::string(fakes::FakeLGTV::kPIN), std::string("31415926"),
                                     *secrets_->stringForKey("key_for_tv-1")})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    // st_mode & 0777 keeps only the permission bits, dropping the file-type bits, so the compares
    // see just the owner, group and other rights.
    struct stat file {}, folder {};
    ASSERT_EQ(stat(secrets_->file().c_str(), &file), 0);
    ASSERT_EQ(stat(secrets_->file().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// A device made after pairing registers with the stored key and triggers no second PIN prompt.
// After the fake swaps its certificate, the device must report hasCertificateMismatch and make no
// new socket in a minute of loop time. It must not reach the TV until pairAgain shows a fresh PIN
// and stores the new certificate pin.
TEST_F(LGTVWSDeviceLinkTest, AStoredKeyRegistersAtOnceAndAChangedTVKeyRefusesTheLinkUntilPairedAgain) {
    pairedDevice();
    // Drops the paired device so only one device talks to the fake TV at a time.
    devices_.clear();

    auto again = makeDevice();
    again->start();
    ASSERT_TRUE(pump([&] { return again->isConnected() == true; }));
    EXPECT_EQ(tv_->peer().count("pinShown"), 1u);

    devices_.clear();
    ASSERT_TRUE(tv_->swapCertificate());
    // Equal upgrade counts later show the mismatched link ended before any WebSocket upgrade
    // reached the TV.
    const size_t upgrades = tv_->peer().count("upgrade");
    auto impostor = makeDevice();
    impostor->start();
    ASSERT_TRUE(pump([&] { return impostor->hasCertificateMismatch(); }));
    const size_t sockets = socketsMade_;
    loop_.advance(60s);  // no reconnect storm against a TV we do not trust
    EXPECT_EQ(socketsMade_, sockets);
    ASSERT_TRUE(tv_->caughtUp());
    EXPECT_EQ(tv_->peer().count("upgrade"), upgrades);

    impostor->pairAgain();
    ASSERT_TRUE(pump([&] { return tv_->peer().count("pinShown") == 2; }));
    impostor->sendPin(fakes::FakeLGTV::kPIN, nullptr);
    ASSERT_TRUE(pump([&] { return impostor->isConnected() == true; }));
    EXPECT_EQ(secrets_->stringForKey("certpin_for_tv-1"), tv_->keyPin());
}

// Whatever the TV sends, a field of the wrong type or nesting past the limit is malformed:
// the device goes on with the next message.
TEST_F(LGTVWSDeviceLinkTest, MalformedTVMessagesAreIgnored) {
    auto device = makeDevice();
    device->start();
    // Waiting for 5.2 makes sure the TV's own hello has been handled, so the later switch to 3.0
    // can only come from the final message.
    ASSERT_TRUE(pump([&] { return device->getDeviceOSVersion() == 5.2; }));
    // 100000 nested brackets push a value past the nesting limit, once balanced and once cut off
    // inside a field.
    const std::string deep(100000, '[');
    const std::string messages[] = {
        R"({"id":{},"type":[]})",
        R"({"id":"2","type":"error","payload":{"errorText":[]},"error":{}})",
        R"({"id":"6","type":"error","payload":[]})",
        R"({"id":1,"type":"hello","payload":{"deviceOSReleaseVersion":{}}})",
        R"({"id":"4","type":"response","payload":{"returnValue":true,"sessionId":{}}})",
        R"({"id":"3","type":"response","payload":{"client-key":7}})",
        R"({"type":"registered","payload":{"client-key":["k"]}})",
        R"({"id":1,"type":"hello","payload":)" + deep + std::string(100000, ']') + "}",
        R"({"id":1,"type":"hello","payload":{"deviceOSReleaseVersion":)" + deep + "}}",
        R"([1,2,3])",
        R"("text")",
    };
    // The fake TV sends each text as it is, and a valid hello with 3.0 follows. Since messages
    // arrive in order, seeing 3.0 means every malformed message before it was read and skipped
    // without setting the version or storing a key.
    for (const auto& text : messages) tv_->peer().command({{"cmd", "send"}, {"text", text}});
    tv_->peer().command({{"cmd", "send"}, {"text", R"({"id":1,"type":"hello","payload":{"deviceOSReleaseVersion":"3.0"}})"}});
    ASSERT_TRUE(pump([&] { return device->getDeviceOSVersion() == 3.0; }));
    EXPECT_FALSE(secrets_->stringForKey("key_for_tv-1"));
}

// A registration ends once, whatever the TV repeats; a stored key goes only when the TV
// refuses it, and a key no TV would hand out is never stored.
TEST_F(LGTVWSDeviceLinkTest, ARegistrationEndsOnceAndKeepsItsKeyAgainstRepeatedErrors) {
    fakes::LogCapture log;
    auto device = makeDevice();
    device->start();
    ASSERT_TRUE(pump([&] { return device->socketOpened(); }));
    std::vector<bool> answers;
    device->isNativePlayerInstalled([&](bool ok) { answers.push_back(ok); });
    ASSERT_TRUE(tv_->peer().waitForEvent("pinShown"));
    // 3 << 20 bytes gives a 3 MB client-key. The registered reply must still end the registration,
    // but the key must not be stored.
    const std::string huge(3 << 20, 'a');
    tv_->peer().command({{"cmd", "send"},
                         {"text", nlohmann::json{{"id", "2"}, {"type", "registered"},
                                                 {"payload", {{"client-key", huge}}}}.dump()}});
    ASSERT_TRUE(pump([&] { return device->isConnected() == true; }));
    EXPECT_FALSE(secrets_->stringForKey("key_for_tv-1")) << "a 3 MB key was stored";

    // Paired properly; then the TV repeats an error for the registration that is long over.
    devices_.clear();
    loop_.advance(5s);  // the list request the unpaired TV refused times out
    pairedDevice();
    devices_.clear();
    auto again = makeDevice();
    again->start();
    ASSERT_TRUE(pump([&] { return again->isConnected() == true; }));
    const auto key = secrets_->stringForKey("key_for_tv-1");
    ASSERT_TRUE(key);
    // The failed-registration log count is taken now, so the 300 stale error replies can be shown
    // to add none.
    const size_t finishedBefore = log.count("registration finished: false");
    for (int i = 0; i < 300; ++i)
        tv_->peer().command({{"cmd", "send"}, {"text", R"({"id":"2","type":"error","error":"500 Application error"})"}});
    // The trailing hello marks the point where all 300 errors have been read.
    tv_->peer().command({{"cmd", "send"}, {"text", R"({"id":1,"type":"hello","payload":{"deviceOSReleaseVersion":"3.0"}})"}});
    ASSERT_TRUE(pump([&] { return again->getDeviceOSVersion() == 3.0; }));
    EXPECT_EQ(log.count("registration finished: false"), finishedBefore);
    EXPECT_EQ(secrets_->stringForKey("key_for_tv-1"), key);
    EXPECT_EQ(again->isConnected(), true);
}

// Each row sets how the fake TV answers app-list requests: with the app, without it, or not at
// all. With no answer, the state stays Undetermined, yet the installed question still answers
// false once its time-out passes.
TEST_F(LGTVWSDeviceLinkTest, AppListAnswersDecideTheInstallationState) {
    struct Case {
        const char* mode;
        bool answer;
        LGTVInstallationState state;
    };
    const Case cases[] = {
        {"with", true, LGTVInstallationState::Installed},
        {"without", false, LGTVInstallationState::NotInstalled},
        // No answer is no proof the app is missing.
        {"silent", false, LGTVInstallationState::Undetermined},
    };
    pairedDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        devices_.clear();
        ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "apps"}, {"mode", c.mode}}));
        auto device = makeDevice();
        const size_t listsBefore = listRequests();
        device->start();  // registers with the stored key, then checks the list
        ASSERT_TRUE(pump([&] { return listRequests() > listsBefore; }));
        // A silent TV needs the check's time-out to fire before the checked flag is set, so 3 s of
        // loop time is advanced.
        if (c.state == LGTVInstallationState::Undetermined) loop_.advance(3s);
        ASSERT_TRUE(pump([&] { return device->getIsNativeAppInstallOnDeviceCheckedFlag() == true; }));
        EXPECT_EQ(device->installationState(), c.state);
        std::optional<bool> answer;
        device->isAppInstalledInDevice([&](bool ok) { answer = ok; });
        // With no immediate answer, isAppInstalledInDevice has sent a new list request. Once the
        // TV has counted it, advancing 3 s lets its time-out answer.
        if (!answer) {
            ASSERT_TRUE(pump([&] { return listRequests() > listsBefore + 1; }));
            loop_.advance(3s);
        }
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(device->installationState(), c.state);
        EXPECT_EQ(device->isActive(), c.answer);
    }
}

// A silent TV lets two list requests overlap. The first, sent at 0 s, times out at 3 s, while the
// second, sent at 2 s, still waits. A third request to a TV that now answers gets a list, and that
// reply also serves the second waiter and cancels both timers, so ten more seconds add nothing.
TEST_F(LGTVWSDeviceLinkTest, EachListRequestHasItsOwnTimeOut) {
    pairedDevice();
    devices_.clear();
    // Registered with the stored key: one list request, answered, so no late answer is on its way.
    auto device = makeDevice();
    device->start();
    ASSERT_TRUE(pump([&] {
        return device->installationState() == LGTVInstallationState::Installed && loop_.pendingCount() == 0;
    }));
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "apps"}, {"mode", "silent"}}));
    std::vector<std::string> replies;
    device->fetchAPPListWithCompletion([&](const std::optional<std::string>& r) { replies.push_back("first " + r.value_or("nil")); });
    loop_.advance(2s);
    device->fetchAPPListWithCompletion([&](const std::optional<std::string>& r) { replies.push_back("second " + r.value_or("nil")); });
    loop_.advance(1s);
    EXPECT_EQ(replies, std::vector<std::string>{"first App Check Timed Out"});
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "apps"}, {"mode", "with"}}));
    device->fetchAPPListWithCompletion([&](const std::optional<std::string>& r) {
        replies.push_back(r && r->find("apps") != std::string::npos ? "third list" : "third other");
    });
    ASSERT_TRUE(pump([&] { return replies.size() == 3; }));
    // The reply served both waiters and cancelled their timers.
    EXPECT_EQ(replies[1].rfind("second {", 0), 0u);
    EXPECT_EQ(replies[2], "third list");
    loop_.advance(10s);
    EXPECT_EQ(replies.size(), 3u);
}

// Launch must keep the session id the fake TV returns and send it the app server's address and
// port plus the TV's own address. Close returns the state to NotLaunched.
TEST_F(LGTVWSDeviceLinkTest, LaunchCloseAndTheStorePage) {
    auto device = pairedDevice();
    std::vector<std::string> calls;
    device->launchAppWithCompletion([&](bool ok) { calls.push_back(ok ? "launch YES" : "launch NO"); });
    ASSERT_TRUE(pump([&] { return !calls.empty(); }));
    EXPECT_EQ(device->launchState(), LGTVLaunchState::Launched);
    EXPECT_EQ(device->curLaunchSessionId(), "session-1");
    ASSERT_TRUE(tv_->caughtUp());
    ASSERT_EQ(tv_->peer().count("launched"), 1u);
    const auto launched = tv_->peer().eventsNamed("launched").front();
    EXPECT_EQ(launched["params"], (nlohmann::json{{"ip", "10.0.0.5"}, {"port", "9001"}, {"tvIp", "127.0.0.1"}}));

    device->closeAppWithCompletion([&](bool ok) { calls.push_back(ok ? "close YES" : "close NO"); });
    ASSERT_TRUE(pump([&] { return calls.size() == 2; }));
    EXPECT_EQ(device->launchState(), LGTVLaunchState::NotLaunched);

    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "launch"}, {"mode", "fail"}}));
    device->launchAppWithCompletion([&](bool ok) { calls.push_back(ok ? "launch2 YES" : "launch2 NO"); });
    // The TV answers in order: once the list asked for after the launch is here, so is the refusal.
    std::optional<std::string> listed;
    device->fetchAPPListWithCompletion([&](const std::optional<std::string>& r) { listed = r; });
    ASSERT_TRUE(pump([&] { return listed.has_value(); }));
    EXPECT_NE(listed->find("apps"), std::string::npos);
    // The refused launch calls no completion, so calls still holds only the first two entries. The
    // count of launch URIs shows the second request did reach the TV.
    EXPECT_EQ(calls, (std::vector<std::string>{"launch YES", "close YES"}));
    EXPECT_EQ(device->launchState(), LGTVLaunchState::NotLaunched);
    ASSERT_TRUE(tv_->caughtUp());
    size_t launches = 0;
    for (const auto& text : tv_->received()) launches += text.find("ssap://system.launcher/launch") != std::string::npos;
    EXPECT_EQ(launches, 2u);
    EXPECT_EQ(tv_->peer().count("launched"), 1u) << "the TV refused the second launch";

    // The app goes missing; the store page opens and the list is polled until it is back.
    device->setTVInstallationState(false);
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "apps"}, {"mode", "without"}}));
    // The fake TV lists the app only after four list requests, so the poll must run to its fourth
    // request before the device turns active.
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "installAfter"}, {"lists", 4}}));
    const size_t listsBefore = listRequests();
    device->requestNativePlayerInstallation();  // one check, then the store page and a poll
    ASSERT_TRUE(pump([&] { return tv_->peer().count("storePage") == 1; }));
    EXPECT_EQ(tv_->peer().eventsNamed("storePage").front().value("query", ""),
              std::string("category/GAME_APPS/") + fakes::FakeLGTV::kAppID);
    ASSERT_TRUE(pump([&] { return listRequests() >= listsBefore + 2; }));
    // The first two list requests, the check and the first poll, are already counted. Each pass
    // waits for request 3, then 4.
    for (size_t request = 3; request <= 4; ++request) {
        SCOPED_TRACE(request);
        // Answered: its time-out is gone and only the next poll waits.
        ASSERT_TRUE(pump([&] { return device->appListWaiterCount() == 0 && loop_.pendingCount() == 1; }));
        // Time moves only until the next poll asks, so no time-out runs ahead of the answer. The
        // answer may come within the same step; then the TV has reported the request.
        for (int step = 0; step < 120; ++step) {
            // A non-zero waiter count means the next poll has fired. 120 steps of 500 ms bound the
            // wait at 60 s of loop time.
            loop_.advance(500ms);
            if (device->appListWaiterCount() != 0) break;
            ASSERT_TRUE(tv_->caughtUp());
            if (listRequests() >= listsBefore + request) break;
        }
        ASSERT_TRUE(pump([&] { return listRequests() >= listsBefore + request; }));
    }
    EXPECT_TRUE(pump([&] { return device->isActive(); }));
    EXPECT_EQ(device->installationState(), LGTVInstallationState::Installed);
}

// A dropped link must clear the connection. The next app-list request must then reconnect and
// register again with the stored key, and its reply must list the app.
TEST_F(LGTVWSDeviceLinkTest, ALostLinkClearsTheRegistrationAndTheNextNeedReconnects) {
    auto device = pairedDevice();
    ASSERT_TRUE(tv_->peer().commandAndWait({{"cmd", "drop"}}));
    ASSERT_TRUE(pump([&] { return !device->socketOpened(); }));
    EXPECT_EQ(device->isConnected(), false);
    std::optional<std::string> reply;
    device->fetchAPPListWithCompletion([&](const std::optional<std::string>& r) { reply = r; });
    ASSERT_TRUE(pump([&] { return reply.has_value(); }));
    EXPECT_NE(reply->find(fakes::FakeLGTV::kAppID), std::string::npos);
    EXPECT_EQ(tv_->peer().count("pinShown"), 1u) << "the stored key registered again";
}

// Checks the fake TV against the lgtv2 Node package, and skips when it is not installed. The
// script gets the fake's wss URL, a key file in the temporary directory and the app ID. Its stdout
// and stderr go to a file that is printed on failure. The test expects exit code 0 plus lines for
// the app list, the launch session and a reconnect with a key.
TEST_F(LGTVWSDeviceLinkTest, TheFakeTVIsAcceptedByAnIndependentClient) {
    const fs::path script = fakes::NodePeer::peerPath("lgtv") / "lgtv2-check.mjs";
    if (!fs::exists(fakes::NodePeer::peerPath("lgtv") / "node_modules" / "lgtv2"))
        ORV_PEER_UNAVAILABLE("the lgtv2 package is not installed (scripts/install-deps)");
    const std::string command = "cd " + fakes::NodePeer::peerPath("lgtv").string() + " && node " + script.string() +
                                " wss://127.0.0.1:" + std::to_string(tv_->port()) + " " + (dir_ / "lgtv2-key").string() +
                                " " + fakes::FakeLGTV::kAppID + " > " + (dir_ / "lgtv2.out").string() + " 2>&1";
    // std::system returns a wait status, so WIFEXITED and WEXITSTATUS are needed to read the
    // script's exit code.
    const int status = std::system(command.c_str());
    std::ifstream in(dir_ / "lgtv2.out");
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find(R"({"step":"listApps","hasApp":true})"), std::string::npos) << output;
    EXPECT_NE(output.find(R"({"step":"launch","sessionId":"session-1"})"), std::string::npos) << output;
    EXPECT_NE(output.find(R"({"step":"reconnected","key":true})"), std::string::npos) << output;
}

}  // namespace
}  // namespace orv
