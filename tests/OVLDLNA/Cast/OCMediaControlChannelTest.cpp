/*
 * Exercises OCMediaControlChannel in two ways. First, replies are fed straight into
 * didReceiveTextMessage, and the tests check the status record it builds and the delegate calls it
 * makes. Second, commands go through a channel manager to a fake castv2 peer, and the tests check
 * the exact JSON each command leaves on the wire. RecordingMediaDelegate writes every callback
 * into one event log, so tests can compare the order of loads, status updates and completions. In
 * the peer tests a first status must arrive before other commands are accepted, and request ids
 * count up from 1 per channel.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "OVLDLNA/Cast/OCConstants.h"
#include "OVLDLNA/Cast/OCMediaControlChannel.h"
#include "fakes/CastPeerTestSupport.h"
#include "fakes/LogCapture.h"

namespace orv {
namespace {

using fakes::wireMessages;
using nlohmann::json;

// Each callback becomes one text line in a shared log, so order across different callbacks can be
// checked. Load failures are rendered with fakes::describe.
class RecordingMediaDelegate : public OCMediaControlChannelDelegate {
public:
    void mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel&, int64_t sessionID) override {
        log.add(fmt::format("loaded {}", sessionID));
    }
    void mediaControlChannelDidFailToLoadMediaWithError(OCMediaControlChannel&,
                                                        const OCError& error) override {
        log.add("load failed " + fakes::describe(error));
    }
    void mediaControlChannelDidUpdateStatus(OCMediaControlChannel&) override { log.add("status"); }
    void mediaControlChannelRequestDidCompleteWithID(OCMediaControlChannel&, int64_t requestID) override {
        log.add(fmt::format("completed {}", requestID));
    }
    fakes::EventLog log;
};

// ---- replies, handed to the channel directly -----------------------------------------------

class OCMediaControlChannelReplies : public ::testing::Test {
protected:
    void SetUp() override { channel->setDelegate(delegate); }
    void receive(const json& message) { channel->didReceiveTextMessage(message.dump()); }
    // Wraps one status entry in a MEDIA_STATUS reply under requestId 0. Even id 0 is reported as a
    // completion, as the "completed 0" event below shows.
    static json status(json entry) {
        return {{"type", "MEDIA_STATUS"}, {"requestId", 0}, {"status", {entry}}};
    }

    std::shared_ptr<OCMediaControlChannel> channel = OCMediaControlChannel::create();
    std::shared_ptr<RecordingMediaDelegate> delegate = std::make_shared<RecordingMediaDelegate>();
};

TEST_F(OCMediaControlChannelReplies, AStatusFillsTheRecord) {
    receive(status({{"mediaSessionId", 4},
                    {"playerState", "BUFFERING"},
                    {"currentTime", 7.5},
                    {"playbackRate", 1},
                    {"supportedMediaCommands", 15},
                    {"volume", {{"level", 0.5}, {"muted", true}}},
                    {"media",
                     {{"contentId", "http://192.0.2.1/a.mp4"},
                      {"streamType", 2},
                      {"contentType", "video/mp4"},
                      {"metadata", {{"title", "A"}}},
                      {"duration", 60.25}}}}));
    auto s = channel->mediaStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mediaSessionID, 4);
    EXPECT_EQ(s->playerState, static_cast<int64_t>(OCMediaPlayerState::Buffering));
    EXPECT_EQ(s->streamPosition, 7.5);
    EXPECT_EQ(s->playbackRate, 1.0f);
    EXPECT_EQ(s->volume, 0.5f);
    EXPECT_TRUE(s->isMuted);
    EXPECT_EQ(s->idleReason, 0);
    EXPECT_EQ(s->mediaInformation.contentID, "http://192.0.2.1/a.mp4");
    EXPECT_EQ(s->mediaInformation.streamType, 2);
    EXPECT_EQ(s->mediaInformation.contentType, "video/mp4");
    EXPECT_EQ(s->mediaInformation.metadata["title"].stringValue(), "A");
    EXPECT_EQ(s->mediaInformation.streamDuration, 60.25);
    EXPECT_EQ(channel->supportedMediaCommands(), 15);
    EXPECT_EQ(channel->approximateStreamPosition(), 7.5);
    // A status reply gives one status update, then a completion for its requestId, in that order.
    EXPECT_EQ(delegate->log.events(), (std::vector<std::string>{"status", "completed 0"}));
}

TEST_F(OCMediaControlChannelReplies, RemembersMediaFieldsAcrossMessagesThatLackThem) {
    receive(status(
        {{"mediaSessionId", 1},
         {"currentTime", 3},
         {"media",
          {{"contentId", "first"}, {"streamType", 1}, {"contentType", "video/mp4"}, {"duration", 90}}}}));
    struct Case {
        const char* name;
        json entry;
        double position;
    };
    // Each case follows the first status on the same channel. A media field that a later entry
    // lacks, or gives as 0 or null, must keep its earlier value. The position instead follows the
    // latest currentTime: it stays 5 when currentTime is null and falls to 0 when currentTime is
    // absent.
    const Case cases[] = {
        {"no media object", {{"mediaSessionId", 1}, {"currentTime", 4}}, 4},
        {"duration 0, stream type 0",
         {{"currentTime", 5}, {"media", {{"duration", 0}, {"streamType", 0}}}},
         5},
        {"duration and position null", {{"currentTime", nullptr}, {"media", {{"duration", nullptr}}}}, 5},
        {"position missing", {{"media", json::object()}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(status(c.entry));
        auto info = channel->mediaStatus()->mediaInformation;
        EXPECT_EQ(info.contentID, "first");
        EXPECT_EQ(info.streamType, 1);
        EXPECT_EQ(info.contentType, "video/mp4");
        EXPECT_EQ(info.streamDuration, 90);
        EXPECT_EQ(channel->currentStreamPosition(), c.position);
    }
}

TEST_F(OCMediaControlChannelReplies, ReportsLoadsByTheirPendingRequestId) {
    // With a LOAD pending under id 5, a status carrying that id reports "loaded" with the entry's
    // session before the usual status and completion events.
    channel->addPendingRequest("LOAD", 5);
    receive({{"type", "MEDIA_STATUS"}, {"requestId", 5}, {"status", {{{"mediaSessionId", 3}}}}});
    // The entry stays: the same id completes the load again.
    receive({{"type", "MEDIA_STATUS"}, {"requestId", 5}, {"status", {{{"mediaSessionId", 4}}}}});
    receive({{"type", "LOAD_FAILED"}, {"requestId", 6}});  // not a pending load: silent
    // A LOAD_FAILED under the pending id reaches the delegate as a failure, with no status or
    // completion event, and leaves a status with session 0 and state 0.
    receive({{"type", "LOAD_FAILED"}, {"requestId", 5}});
    EXPECT_EQ(delegate->log.events(),
              (std::vector<std::string>{"loaded 3", "status", "completed 5", "loaded 4", "status",
                                        "completed 5", "load failed load_failed/-1/Failed to load media"}));
    // LOAD_FAILED still replaces the status.
    EXPECT_EQ(channel->mediaStatus()->mediaSessionID, 0);
    EXPECT_EQ(channel->mediaStatus()->playerState, 0);
}

TEST_F(OCMediaControlChannelReplies, TextThatIsNotAJsonObjectChangesNothing) {
    fakes::LogCapture log;
    // None of the five texts sets a status or calls the delegate. The log gets exactly four lines
    // with the channel's message prefix for them.
    for (const char* text : {"", "not json", "[1,2]", "42", "{}"}) channel->didReceiveTextMessage(text);
    EXPECT_EQ(channel->mediaStatus(), nullptr);
    EXPECT_TRUE(delegate->log.events().empty());
    EXPECT_EQ(log.count("Cast urn:x-cast:com.google.cast.media message of"), 4u);
}

// Text from a receiver is hostile until checked: bytes that are not UTF-8 are read as Latin-1
// rather than losing the message, and nesting deeper than the limit is malformed, refused
// before any recursive step could overflow the stack.
TEST_F(OCMediaControlChannelReplies, MalformedPayloads) {
    // Ten thousand nested arrays, far past the nesting limit.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Below the metadata: the message, its status list, the entry and its media: 4 levels.
    const std::string nested64 = std::string(60, '[') + std::string(60, ']');
    // With the four levels above the metadata, 60 brackets give 64 levels and are accepted, while
    // 61 give 65 and are refused.
    const std::string nested65 = std::string(61, '[') + std::string(61, ']');
    struct Case {
        const char* what;
        std::string metadata;  // JSON text of media.metadata
        bool understood;
    } cases[] = {
        {"nested 10,000 deep", deep, false},
        {"deep objects in a string do not count", "\"" + std::string(100, '{') + "\"", true},
        {"64 levels", nested64, true},
        {"65 levels", nested65, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh channel for each case, so a status left by an earlier case cannot make the check
        // pass.
        auto fresh = OCMediaControlChannel::create();
        const std::string text = R"({"type":"MEDIA_STATUS","requestId":0,"status":[{"mediaSessionId":3,)"
                                 R"("media":{"contentId":"a","metadata":)" +
                                 c.metadata + "}}]}";
        fresh->didReceiveTextMessage(text);
        // A message counts as understood when it leaves a status record; a refused message leaves
        // none.
        EXPECT_EQ(fresh->mediaStatus() != nullptr, c.understood);
    }
}

TEST(OCMediaControlChannel, PlayerStatesFromTheirNames) {
    const std::pair<std::optional<std::string>, OCMediaPlayerState> cases[] = {
        {"PLAYING", OCMediaPlayerState::Playing}, {"BUFFERING", OCMediaPlayerState::Buffering},
        {"IDLE", OCMediaPlayerState::Idle},       {"PAUSED", OCMediaPlayerState::Paused},
        {"playing", OCMediaPlayerState::Unknown}, {std::nullopt, OCMediaPlayerState::Unknown},
    };
    // Names match only in upper case: a lowercase name or no name at all gives Unknown.
    for (const auto& [name, state] : cases) EXPECT_EQ(OCMediaPlayerStateFromString(name), state);
}

TEST(OCMediaControlChannel, LoadDescribesTheMediaWithEmptyMetadata) {
    OCMediaInformation info;
    info.contentID = "http://192.0.2.1/a.mp4";
    info.streamType = 2;
    info.metadata = platform::Value(platform::ValueDictionary{{"title", platform::Value("ignored")}});
    // The load dictionary carries metadata as an empty object even though metadata was set. It
    // also holds an empty customData and default values for unset fields: an empty contentType and
    // a duration of 0.0.
    EXPECT_EQ(OCMediaControlChannel::dictionaryFromMediaInformation(info),
              json({{"contentId", "http://192.0.2.1/a.mp4"},
                    {"streamType", 2},
                    {"contentType", ""},
                    {"metadata", json::object()},
                    {"streamDuration", 0.0},
                    {"customData", json::object()}}));
}

// ---- commands, against a castv2 receiver ---------------------------------------------------

constexpr char kTransport[] = "transport-7";  // the peer's application transport
constexpr char kSender[] = "sender-77";

class OCMediaControlChannelPeerTest : public fakes::CastPeerTest {
protected:
    // Sets the addressing and the delegate, then adds the channel to the manager that connect
    // prepared; every later assertion depends on that add succeeding.
    void connectChannel() {
        connect();
        channel->setSourceId(kSender);
        channel->setDestinationId(kTransport);
        channel->setDelegate(mediaDelegate);
        ASSERT_TRUE(manager->addChannel(channel));
    }
    std::vector<fakes::WireMessage> sentAfterOpening() {
        auto wire = wireMessages(*peer);
        // Skips the two messages sent while opening the connection, so index 0 is the channel's
        // first message.
        return {wire.begin() + 2, wire.end()};
    }

    std::shared_ptr<OCMediaControlChannel> channel = OCMediaControlChannel::create();
    std::shared_ptr<RecordingMediaDelegate> mediaDelegate = std::make_shared<RecordingMediaDelegate>();
};

TEST_F(OCMediaControlChannelPeerTest, OnlyStatusRequestsLeaveBeforeTheFirstStatus) {
    connectChannel();
    OCMediaInformation info;
    info.contentID = "http://192.0.2.1/a.mp4";
    // No status has arrived yet, so there is no session: every command except requestStatus
    // returns -1 and sends nothing, as the single wire message below confirms.
    EXPECT_EQ(channel->play(), -1);
    EXPECT_EQ(channel->pause(), -1);
    EXPECT_EQ(channel->stop(), -1);
    EXPECT_EQ(channel->seekToTimeInterval(3), -1);
    EXPECT_EQ(channel->loadMedia(info, true), -1);
    EXPECT_EQ(channel->sendAppDetails("{}"), -1);
    EXPECT_EQ(channel->setStreamVolume(0.5f), -1);

    // The first accepted request gets id 1, which shows that the refused commands used up no ids.
    EXPECT_EQ(channel->requestStatus(), 1);
    ASSERT_TRUE(mediaDelegate->log.waitFor("completed 1"));
    ASSERT_TRUE(waitForWire(2 + 1));
    auto wire = sentAfterOpening();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].ns, kOCMediaNamespace);
    EXPECT_EQ(wire[0].source, kSender);
    EXPECT_EQ(wire[0].destination, kTransport);
    // mediaSessionId is 0 while no session is known.
    EXPECT_EQ(wire[0].payload, json({{"type", "GET_STATUS"}, {"requestId", 1}, {"mediaSessionId", 0}}));
    // The answer lists no media: a status with session 0 and an unknown state.
    ASSERT_TRUE(channel->mediaStatus());
    EXPECT_EQ(channel->mediaStatus()->mediaSessionID, 0);
    EXPECT_EQ(channel->mediaStatus()->playerState, 0);
}

TEST_F(OCMediaControlChannelPeerTest, CommandsCarryTheirExactJsonAndConsecutiveIds) {
    connectChannel();
    ASSERT_EQ(channel->requestStatus(), 1);
    ASSERT_TRUE(mediaDelegate->log.waitFor("completed 1"));
    OCMediaInformation info;
    info.contentID = "http://192.0.2.1/a.mp4";
    info.streamType = 2;
    info.contentType = "video/mp4";
    // A load with autoplay and a start position of 1.5 gets id 2. The peer's reply names session
    // 1, reported as "loaded 1" before the status and completion events.
    ASSERT_EQ(channel->loadMedia(info, true, 1.5), 2);
    ASSERT_TRUE(mediaDelegate->log.waitFor("completed 2"));
    EXPECT_EQ(mediaDelegate->log.events(),
              (std::vector<std::string>{"status", "completed 1", "loaded 1", "status", "completed 2"}));
    EXPECT_EQ(channel->mediaStatus()->playerState, static_cast<int64_t>(OCMediaPlayerState::Playing));

    struct Command {
        std::function<int64_t()> send;
        const char* ns;
        bool fromReceiverPlatform;
        json payload;
    };
    // Ids run from 3 to 11 in send order across all namespaces. Volume and mute go to the receiver
    // namespace, addressed from sender-0 to receiver-0. Every other command uses the channel's own
    // source and destination.
    const std::vector<Command> commands = {
        {[&] { return channel->play(); },
         kOCMediaNamespace,
         false,
         {{"type", "PLAY"}, {"mediaSessionId", 1}, {"requestId", 3}}},
        {[&] { return channel->pause(); },
         kOCMediaNamespace,
         false,
         {{"type", "PAUSE"}, {"mediaSessionId", 1}, {"requestId", 4}}},
        {[&] { return channel->seekToTimeInterval(12.5); },
         kOCMediaNamespace,
         false,
         {{"type", "SEEK"}, {"mediaSessionId", 1}, {"currentTime", 12.5}, {"requestId", 5}}},
        {[&] { return channel->setStreamVolume(0.5f); },
         kOCReceiverNamespace,
         true,
         {{"type", "SET_VOLUME"}, {"volume", {{"level", 0.5}}}, {"requestId", 6}, {"mediaSessionId", 1}}},
        {[&] { return channel->setStreamMuted(true); },
         kOCReceiverNamespace,
         true,
         {{"type", "SET_VOLUME"}, {"volume", {{"muted", true}}}, {"requestId", 7}, {"mediaSessionId", 1}}},
        {[&] { return channel->sendAppDetails(R"({"title":"A"})"); },
         kOCAppStatusNamespace,
         false,
         {{"type", "APP_UPDATE"},
          {"appDetails", R"({"title":"A"})"},
          {"requestId", 8},
          {"mediaSessionId", 1}}},
        {[&] {
             // sendStop and sendKill give back no id here, so the lambda returns the id the
             // payload expects; only the wire comparison below actually checks it.
             channel->sendStop();
             return 9;
         },
         kOCAppStatusNamespace,
         false,
         {{"type", "APP_UPDATE"}, {"stop", 1}, {"requestId", 9}, {"mediaSessionId", 1}}},
        {[&] {
             channel->sendKill();
             return 10;
         },
         kOCAppStatusNamespace,
         false,
         {{"type", "APP_UPDATE"}, {"kill", 1}, {"requestId", 10}, {"mediaSessionId", 1}}},
        {[&] { return channel->stop(); },
         kOCMediaNamespace,
         false,
         {{"type", "STOP"}, {"mediaSessionId", 1}, {"requestId", 11}}},
    };
    for (const auto& c : commands) EXPECT_EQ(c.send(), c.payload["requestId"]);

    // Two opening messages, GET_STATUS, LOAD and one message per command.
    ASSERT_TRUE(waitForWire(2 + 2 + commands.size()));
    auto wire = sentAfterOpening();
    // The LOAD message carries the same media block that dictionaryFromMediaInformation builds,
    // plus autoplay and currentTime.
    EXPECT_EQ(wire[1].payload, json({{"type", "LOAD"},
                                     {"media",
                                      {{"contentId", "http://192.0.2.1/a.mp4"},
                                       {"streamType", 2},
                                       {"contentType", "video/mp4"},
                                       {"metadata", json::object()},
                                       {"streamDuration", 0.0},
                                       {"customData", json::object()}}},
                                     {"autoplay", true},
                                     {"currentTime", 1.5},
                                     {"requestId", 2}}));
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& c = commands[i];
        const auto& m = wire[2 + i];
        SCOPED_TRACE(c.payload.dump());
        EXPECT_EQ(m.ns, c.ns);
        EXPECT_EQ(m.source, c.fromReceiverPlatform ? "sender-0" : kSender);
        EXPECT_EQ(m.destination, c.fromReceiverPlatform ? "receiver-0" : kTransport);
        EXPECT_EQ(m.payload, c.payload);
    }
}

TEST_F(OCMediaControlChannelPeerTest, AFailedLoadIsReportedToTheDelegate) {
    connectChannel();
    // Tells the fake peer to answer loads with LOAD_FAILED, so the delegate hears a failure and
    // never a "loaded" event.
    ASSERT_TRUE(peer->commandAndWait({{"cmd", "set"}, {"loadFailed", true}}, "set"));
    ASSERT_EQ(channel->requestStatus(), 1);
    ASSERT_TRUE(mediaDelegate->log.waitFor("completed 1"));
    OCMediaInformation info;
    info.contentID = "http://192.0.2.1/missing.mp4";
    ASSERT_EQ(channel->loadMedia(info, true), 2);
    ASSERT_TRUE(mediaDelegate->log.waitFor("load failed load_failed/-1/Failed to load media"));
    EXPECT_EQ(mediaDelegate->log.count("loaded 0"), 0u);
}

TEST_F(OCMediaControlChannelPeerTest, AStatusCarriedOverFromAnEarlierConnectionIsUsedAtOnce) {
    connectChannel();
    // Session 42 is carried over from an earlier connection. Handing it to requestStatusForID
    // makes it current before any reply arrives, so play is accepted at once, and both GET_STATUS
    // and PLAY carry session 42.
    auto kept = OCMediaStatus::withSessionID(42, {});
    ASSERT_EQ(channel->requestStatusForID(kept), 1);
    ASSERT_EQ(channel->play(), 2);  // before any reply: the carried status is the current one
    // Four messages: the two opening ones, then GET_STATUS and PLAY.
    ASSERT_TRUE(waitForWire(4));
    auto wire = sentAfterOpening();
    EXPECT_EQ(wire[0].payload, json({{"type", "GET_STATUS"}, {"requestId", 1}, {"mediaSessionId", 42}}));
    EXPECT_EQ(wire[1].payload, json({{"type", "PLAY"}, {"mediaSessionId", 42}, {"requestId", 2}}));
}

}  // namespace
}  // namespace orv
