/*
 * Tests OCDefaultMediaReceiverController in two ways. The first fixture feeds receiver JSON
 * straight to didReceiveTextMessage, then checks the stored status, the launch, the transport id
 * and what the delegate hears. The second runs a whole session through an OCDeviceManager
 * connected to a castv2 peer: launch, load, polling while playing, pause and stop. It moves a
 * manual timer clock between steps and compares both the delegate log and the messages the peer
 * received. The delegate writes each callback as a short line, so event order is compared as a
 * list of strings.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCDefaultMediaReceiverController.h"
#include "fakes/CastPeerTestSupport.h"

namespace orv {
namespace {

using fakes::wireMessages;
using nlohmann::json;

constexpr char kAppID[] = "ABCD1234";
constexpr char kTransport[] = "transport-7";  // the peer's application transport

// Media status is logged by its playerState, or as -1 when the status is null.
class RecordingReceiverDelegate : public OCDefaultMediaReceiverControllerDelegate {
public:
    void applicationDidLaunchSuccessfully() override { log.add("launched"); }
    void applicationFailedToLaunchWithError(const std::string& reason) override {
        log.add("launch failed " + reason);
    }
    void mediaDidLoadSuccessfully(int64_t sessionID) override {
        log.add(fmt::format("loaded {}", sessionID));
    }
    void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController&,
                                                const OCMediaReceiverStatus& status) override {
        std::string text = "receiver status";
        for (const auto& a : status.applications) text += " " + a.appId + "=" + a.statusText;
        log.add(text);
    }
    void mediaReceiverControllerMediaStatusDidUpdate(
        OCDefaultMediaReceiverController&, const std::shared_ptr<const OCMediaStatus>& status) override {
        log.add(fmt::format("media status {}", status ? status->playerState : -1));
    }
    fakes::EventLog log;
};

// Builds a RECEIVER_STATUS message at volume 0.25, muted. A null applications value leaves the
// list out of status entirely.
json receiverStatus(json applications, bool standBy = false) {
    json status{
        {"isActiveInput", true}, {"isStandBy", standBy}, {"volume", {{"level", 0.25}, {"muted", true}}}};
    if (!applications.is_null()) status["applications"] = applications;
    return {{"type", "RECEIVER_STATUS"}, {"requestId", 0}, {"status", status}};
}

// Each application entry offers only the media namespace.
json application(const char* appId, const char* transportId, const char* statusText = "Now Casting") {
    return {{"appId", appId},
            {"displayName", "App"},
            {"statusText", statusText},
            {"transportId", transportId},
            {"namespaces", {{{"name", kOCMediaNamespace}}}}};
}

// ---- receiver status, handed to the channel directly ---------------------------------------

class OCDefaultMediaReceiverControllerStatus : public ::testing::Test {
protected:
    void SetUp() override {
        controller->setChromecastAppID(kAppID);
        controller->setDelegate(delegate);
    }
    // Serialises the JSON and passes it as the text a channel would receive.
    void receive(const json& message) { controller->didReceiveTextMessage(message.dump()); }

    std::shared_ptr<OCDefaultMediaReceiverController> controller = OCDefaultMediaReceiverController::create();
    std::shared_ptr<RecordingReceiverDelegate> delegate = std::make_shared<RecordingReceiverDelegate>();
};

TEST_F(OCDefaultMediaReceiverControllerStatus, OtherApplicationsOnlyRefreshTheStatus) {
    receive(receiverStatus(json::array({application("OTHER", "t-1")})));
    EXPECT_TRUE(delegate->log.events().empty());
    auto status = controller->status();
    ASSERT_EQ(status.applications.size(), 1u);
    EXPECT_EQ(status.applications[0].appId, "OTHER");
    EXPECT_EQ(status.applications[0].statusText, "Now Casting");
    EXPECT_TRUE(status.isActiveInput);
    EXPECT_TRUE(status.volumeMuted);
    EXPECT_EQ(status.volumeLevel, 0.25f);
    // An application with another id is stored in status, but the delegate hears nothing, no media
    // receiver application is found and the transport id stays empty.
    EXPECT_FALSE(controller->mediaReceiverApplication());
    EXPECT_EQ(controller->transportId(), "");
}

TEST_F(OCDefaultMediaReceiverControllerStatus, StandByHoldsTheLaunchUntilTheReceiverWakes) {
    receive(receiverStatus(json::array({application("OTHER", "t-1"), application(kAppID, "t-2")}), /*standBy=*/true));
    EXPECT_EQ(delegate->log.events(),
              std::vector<std::string>{"receiver status OTHER=Now Casting ABCD1234=Ready To Cast"});
    // While isStandBy is true the delegate gets the status but no launch, and the transport id
    // stays empty even though the application is listed.
    EXPECT_EQ(controller->transportId(), "");
    EXPECT_FALSE(controller->applicationHasLaunched());

    receive(receiverStatus(json::array({application(kAppID, "t-2")})));
    // The first status out of standby launches. The transport id is taken and the media channel
    // runs from the sender id to it.
    EXPECT_TRUE(controller->applicationHasLaunched());
    EXPECT_EQ(controller->transportId(), "t-2");
    EXPECT_EQ(controller->mediaChannel()->sourceId(), controller->senderId());
    EXPECT_EQ(controller->mediaChannel()->destinationId(), "t-2");

    // Later statuses still reach the delegate, without the list when they carry none, but the
    // launch happens once and the media channel keeps its transport.
    receive(receiverStatus(json()));
    receive(receiverStatus(json::array({application(kAppID, "t-3")})));
    EXPECT_EQ(delegate->log.events(),
              (std::vector<std::string>{"receiver status OTHER=Now Casting ABCD1234=Ready To Cast",
                                        "receiver status ABCD1234=Ready To Cast", "launched",
                                        "receiver status ABCD1234=Ready To Cast",
                                        "receiver status ABCD1234=Ready To Cast"}));
    // transportId follows each new status, but the media channel keeps the transport it was given
    // at launch.
    EXPECT_EQ(controller->transportId(), "t-3");
    EXPECT_EQ(controller->mediaChannel()->destinationId(), "t-2");
}

TEST_F(OCDefaultMediaReceiverControllerStatus, ALaunchErrorPassesItsReasonAndChangesNothingElse) {
    receive({{"type", "LAUNCH_ERROR"}, {"requestId", 1}, {"reason", "NOT_FOUND"}});
    // Unparsable text, a JSON array and an unknown type are all ignored without a delegate call.
    for (const char* text : {"not json", "[]", R"({"type":"SOMETHING_ELSE"})"})
        controller->didReceiveTextMessage(text);
    EXPECT_EQ(delegate->log.events(), std::vector<std::string>{"launch failed NOT_FOUND"});
    EXPECT_TRUE(controller->status().applications.empty());
    EXPECT_FALSE(controller->applicationHasLaunched());
}

TEST(OCDefaultMediaReceiverController, SenderIdsAreDecimalNumbersBelow99999) {
    // Ids take the form sender-N, with N in decimal, without leading zeros and below 99999.
    const std::regex form("sender-(0|[1-9][0-9]{0,4})");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = OCDefaultMediaReceiverController::generateSenderId();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        EXPECT_LT(std::stoi(m[1]), 99999);
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 150u);  // random, not a counter or a constant
}

// ---- a whole launch, against a castv2 receiver ---------------------------------------------

class OCDefaultMediaReceiverControllerPeerTest : public fakes::CastPeerTest {
protected:
    // Connects the manager to the peer, then adds the controller as a channel with its app id and
    // delegate already set.
    void addController() {
        connect();
        controller->setChromecastAppID(kAppID);
        controller->setDelegate(receiverDelegate);
        ASSERT_TRUE(manager->addChannel(controller));
    }
    // Lets the work queue finish what it is doing (a status handler may still be arming its
    // poll after telling the delegate), so that moving the clock finds the timer.
    void settle() {
        manager->executeWorkAndWait([] {});
    }
    // The messages the peer got after the opening PING and CONNECT, as "namespace-suffix
    // source>destination TYPE".
    std::vector<std::string> trace() {
        std::vector<std::string> out;
        auto wire = wireMessages(*peer);
        for (size_t i = 2; i < wire.size(); ++i) {
            const auto& m = wire[i];
            // The random sender id is shown as SENDER so the expected lines can be fixed, and the
            // namespace is cut to its last dot-separated part.
            std::string source = m.source == controller->senderId() ? "SENDER" : m.source;
            out.push_back(m.ns.substr(m.ns.rfind('.') + 1) + " " + source + ">" + m.destination + " " +
                          m.type());
        }
        return out;
    }

    std::shared_ptr<OCDefaultMediaReceiverController> controller = OCDefaultMediaReceiverController::create();
    std::shared_ptr<RecordingReceiverDelegate> receiverDelegate =
        std::make_shared<RecordingReceiverDelegate>();
};

TEST_F(OCDefaultMediaReceiverControllerPeerTest, LaunchesLoadsAndPollsWhilePlaying) {
    addController();
    // The manager sends LAUNCH. On the receiver status naming the app, the controller connects to
    // the transport and asks for media status.
    ASSERT_TRUE(manager->launchApplication(kAppID));
    ASSERT_TRUE(receiverDelegate->log.waitFor("media status 0"));  // reply to the first GET_STATUS
    EXPECT_EQ(
        receiverDelegate->log.events(),
        (std::vector<std::string>{"receiver status ABCD1234=Ready To Cast", "launched", "media status 0"}));
    EXPECT_EQ(manager->channelForNamespace(kOCMediaNamespace), controller->mediaChannel());

    // The returned ids follow the trace below: GET_STATUS 1, LOAD 2, GET_STATUS 3, PAUSE 4, then
    // STOP 7 after a third GET_STATUS and the APP_UPDATE.
    ASSERT_EQ(controller->loadMediaFromURL("http://192.0.2.1/spiegel?chunked=true", "video/mp4", true), 2);
    ASSERT_TRUE(receiverDelegate->log.waitFor("loaded 1"));
    ASSERT_TRUE(receiverDelegate->log.waitForCount(5));  // then the PLAYING status

    // PLAYING: one GET_STATUS a second, each answer scheduling the next.
    settle();
    // One second fires exactly one GET_STATUS, whose PLAYING answer arms the next poll.
    timers.advance(std::chrono::seconds(1));
    ASSERT_TRUE(receiverDelegate->log.waitForCount(6));
    EXPECT_EQ(controller->pause(), 4);
    ASSERT_TRUE(receiverDelegate->log.waitForCount(7));  // PAUSED
    settle();
    timers.advance(std::chrono::seconds(1));             // the poll scheduled by the last PLAYING
    ASSERT_TRUE(receiverDelegate->log.waitForCount(8));  // answered PAUSED: the chain ends
    settle();
    // Five more seconds pass with no GET_STATUS in the trace, since the PAUSED answer armed no
    // poll.
    timers.advance(std::chrono::seconds(5));
    EXPECT_EQ(controller->stop(), 7);
    ASSERT_TRUE(receiverDelegate->log.waitForCount(9));

    EXPECT_EQ(receiverDelegate->log.events(),
              (std::vector<std::string>{"receiver status ABCD1234=Ready To Cast", "launched",
                                        "media status 0", "loaded 1", "media status 2", "media status 2",
                                        "media status 3", "media status 3", "media status 1"}));
    const std::string app = std::string("SENDER>") + kTransport;
    // The peer records what it got on its own time: wait for all of it.
    ASSERT_TRUE(peer->waitForMessages(2 + 9));
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "receiver sender-0>receiver-0 LAUNCH",
                           "connection " + app + " CONNECT",
                           "media " + app + " GET_STATUS",
                           "media " + app + " LOAD",
                           "media " + app + " GET_STATUS",  // 1 s after PLAYING
                           "media " + app + " PAUSE",
                           "media " + app + " GET_STATUS",  // 1 s after the second PLAYING
                           "appstatus " + app + " APP_UPDATE",
                           "media " + app + " STOP",
                       }));
    auto wire = wireMessages(*peer);
    // Counting the opening PING and CONNECT, index 2 is LAUNCH, 5 is LOAD and 9 is STOP.
    EXPECT_EQ(wire[2].payload["appId"], kAppID);
    EXPECT_EQ(wire[2].payload["requestId"], 1);  // the heartbeat's first request id
    EXPECT_EQ(wire[5].payload["media"]["contentId"], "http://192.0.2.1/spiegel?chunked=true");
    // STOP names session 1, the id the delegate got with loaded 1.
    EXPECT_EQ(wire[9].payload["stop"], 1);
}

TEST_F(OCDefaultMediaReceiverControllerPeerTest, ALaunchErrorLeavesTheChannelWaiting) {
    addController();
    // The peer is told to answer LAUNCH with an error. The delegate gets the reason and the
    // controller stays unlaunched.
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "set"}, {"launchError", "NOT_FOUND"}}, "set"));
    ASSERT_TRUE(manager->launchApplication(kAppID));
    ASSERT_TRUE(receiverDelegate->log.waitFor("launch failed NOT_FOUND"));
    EXPECT_FALSE(controller->applicationHasLaunched());

    // Once the error is cleared, a second launch on the same controller succeeds, and launched is
    // logged once.
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "set"}, {"launchError", nullptr}}, "set"));
    ASSERT_TRUE(manager->launchApplication(kAppID));
    ASSERT_TRUE(receiverDelegate->log.waitFor("launched"));
    EXPECT_EQ(receiverDelegate->log.count("launched"), 1u);
}

}  // namespace
}  // namespace orv
