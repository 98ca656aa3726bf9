/*
 * Tests OVLHLSClientContext as a byte buffer read by several HTTP connections, its DLNA fields,
 * its lifetime under late tasks, and OVLHLSClient's registry. ConnectionFixture builds
 * OVLHTTPConnections on sockets that never open; the context uses them as reader identities that
 * can be marked dead. counting gives bytes that depend on their position, so a slice shows where
 * it was read from. putData appends, availableDataForConnection hands each reader its next bytes,
 * and trimming drops what no live reader still needs. The late-task test uses a hook the context
 * calls inside a task, to show that the task keeps the context alive after its last outside owner
 * lets go.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <functional>
#include <thread>

#include "OVLDLNA/HLS/OVLHLSClient.h"
#include "OVLDLNA/HLS/OVLHLSClientContext.h"
#include "OVLDLNA/Server/OVLHTTPConnection.h"
#include "OVLDLNA/Server/OVLHTTPServerConfig.h"
#include "fakes/FakeHttpClient.h"
#include "fakes/TaskHold.h"
#include "platform/ManualRunLoop.h"

namespace orv {
namespace {

// Connections that never see a socket: enough for their sequence ids and dead flags.
class ConnectionFixture : public ::testing::Test {
protected:
    std::shared_ptr<OVLHTTPConnection> connection() {
        return std::make_shared<OVLHTTPConnection>(boost::asio::ip::tcp::socket(io_), config_,
                                                   std::weak_ptr<OVLHTTPServer>());
    }
    void kill(const std::shared_ptr<OVLHTTPConnection>& c) {
        // Work left by stop runs on io_. restart clears the stopped state that an earlier poll may
        // have left, and poll runs that work before isDead is checked.
        c->stop();
        io_.restart();
        io_.poll();
        ASSERT_TRUE(c->isDead());
    }
    static platform::Bytes counting(size_t from, size_t count) {
        platform::Bytes bytes(count);
        // Byte i holds (from + i) % 251. For example, counting(600, 2) is {98, 99}, since 600 %
        // 251 = 98.
        for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t((from + i) % 251);
        return bytes;
    }

    boost::asio::io_context io_;
    std::shared_ptr<const OVLHTTPServerConfig> config_ = std::make_shared<OVLHTTPServerConfig>();
    OVLHLSClientContext context_{"screen://OurScreen", std::make_shared<fakes::FakeHttpClient>()};
};

TEST_F(ConnectionFixture, NewConnectionStartsAtTheStartOrAtTheFurthestReader) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        OVLHLSClientContext context("screen://OurScreen", std::make_shared<fakes::FakeHttpClient>());
        context.setShouldResetForEachConnection(reset);
        auto first = connection();
        // A reader with nothing to read gets an empty optional, not an empty buffer.
        EXPECT_FALSE(context.availableDataForConnection(first, 100)) << "nothing yet";
        context.putData(counting(0, 1000));
        ASSERT_EQ(context.availableDataForConnection(first, 600)->size(), 600u);
        auto second = connection();
        // With reset each new connection starts at byte 0; without it, at the furthest position
        // any reader reached, 600 here.
        auto data = context.availableDataForConnection(second, 100);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, counting(reset ? 0 : 600, 100));
        EXPECT_EQ(*context.availableDataForConnection(first, 1000), counting(600, 400));
        // Once first has read all 1000 bytes it gets nothing until more is put.
        EXPECT_FALSE(context.availableDataForConnection(first, 1000));
    }
}

TEST_F(ConnectionFixture, TrimKeepsWhatTheSlowestLiveReaderStillNeeds) {
    context_.setTrimBytesForTesting(1000);
    context_.setShouldResetForEachConnection(true);  // every reader from byte 0
    auto fast = connection();
    auto slow = connection();
    auto dead = connection();
    context_.putData(counting(0, 1200));
    context_.availableDataForConnection(fast, 1000);
    context_.availableDataForConnection(slow, 300);
    context_.availableDataForConnection(dead, 100);
    // dead stopped at 100, but as a dead reader it must not hold data back.
    kill(dead);

    context_.putData(counting(1200, 100));  // over the limit: cut at the slow reader
    // Cutting the 1300 bytes at the slow reader's 300 leaves 1000; the dead reader at 100 is
    // ignored.
    EXPECT_EQ(context_.bufferedLength(), 1000u);
    EXPECT_EQ(*context_.availableDataForConnection(slow, 50), counting(300, 50));
    // Trimming moves no reader's position: fast goes on from 1000 to the end at 1300.
    EXPECT_EQ(*context_.availableDataForConnection(fast, 1000), counting(1000, 300));
    // A newcomer joins at the furthest position.
    context_.setShouldResetForEachConnection(false);
    auto newcomer = connection();
    // The furthest position is fast's 1300, the end of the buffer, so nothing is available yet.
    EXPECT_FALSE(context_.availableDataForConnection(newcomer, 10));
    context_.putData(counting(1300, 10));
    EXPECT_EQ(*context_.availableDataForConnection(newcomer, 100), counting(1300, 10));
}

TEST_F(ConnectionFixture, TrimWithoutLiveReadersDropsTheOldOutputOnly) {
    context_.setTrimBytesForTesting(1000);
    auto gone = connection();
    context_.putData(counting(0, 1500));
    context_.availableDataForConnection(gone, 10);
    kill(gone);
    // With only a dead reader, this put drops the earlier 1500 bytes and keeps just the new 20.
    context_.putData(counting(1500, 20));
    EXPECT_EQ(context_.bufferedLength(), 20u);
    context_.setShouldResetForEachConnection(true);
    // Even a reader reset to the start sees only the bytes from 1500 on.
    EXPECT_EQ(*context_.availableDataForConnection(connection(), 100), counting(1500, 20));
}

TEST(OVLHLSClientContextFields, DLNAFieldsFollowTheReceiver) {
    struct Case {
        const char* alias;
        const char* didl;
        const char* protocolInfo;
    };
    // The DIDL type and protocol info depend on the renderer alias; the HTTP type and content
    // features do not, and no content length is given.
    const Case cases[] = {
        {"SamsungTV", "video/mp4",
         "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;"},
        {"LGDLNATV", "video/vnd.dlna.mpeg-tts", "*"},
    };
    for (const auto& c : cases) {
        OVLHLSClientContext context("screen://OurScreen", std::make_shared<fakes::FakeHttpClient>());
        context.setRendererAlias(c.alias);
        EXPECT_EQ(context.httpContentType(), "video/vnd.dlna.mpeg-tts");
        EXPECT_EQ(context.didlContentType(), c.didl);
        EXPECT_EQ(context.protocolInfo(), c.protocolInfo);
        EXPECT_EQ(context.contentFeatures(), "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000");
        EXPECT_FALSE(context.contentLength());
    }
}

// Each late task holds its context while it runs: held just after it found the context alive,
// while the last owner lets go on another thread, it still finishes its work on a live
// context, which goes once the task is done.
TEST(OVLHLSClientContextLateTasks, ATaskRunningWhenItsOwnerLetsGoKeepsTheContextUntilItEnds) {
    using namespace std::chrono_literals;
    const std::string live =
        "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:10\n"
        "#EXTINF:6.0,\na.ts\n#EXTINF:6.0,\nb.ts\n#EXTINF:5.5,\nc.ts\n";
    // Each case gets its own fake client and loop, so request counts start at zero.
    struct Rig {
        std::shared_ptr<fakes::FakeHttpClient> http = std::make_shared<fakes::FakeHttpClient>();
        platform::ManualRunLoop loop;
        bool opened = false;
        std::string segment;
    };
    struct Case {
        const char* task;
        bool openFirst;
        // On the test's thread: what sets the task going.
        std::function<void(Rig&, OVLHLSClientContext&)> start;
        // On the task's thread.
        std::function<void(Rig&)> run;
        // Afterwards: the task did its work.
        std::function<bool(const Rig&)> done;
    };
    const Case cases[] = {
        {"a playlist load's answer", false,
         [&](Rig& rig, OVLHLSClientContext& context) {
             context.openWithCompletionBlock([&rig](std::optional<OVLHLSError> error) { rig.opened = !error; });
             // Answers request 0, the initial playlist load, on the test thread; the completion
             // runs only when the task thread runs the loop.
             rig.http->respond(0, 200, live);
         },
         [](Rig& rig) { rig.loop.runUntilIdle(); }, [](const Rig& rig) { return rig.opened; }},
        {"the reload timer", true, [](Rig&, OVLHLSClientContext&) {},
         [](Rig& rig) { rig.loop.advance(5500ms); }, [](const Rig& rig) { return rig.http->requestCount() == 2; }},
        {"a segment lookup", true,
         [](Rig& rig, OVLHLSClientContext& context) {
             context.mediaSegmentWithMediaSequence(11, [&rig](std::shared_ptr<OVLHLSPlaylistItem> item,
                                                              std::optional<OVLHLSError>) {
                 if (item) rig.segment = item->URL();
             });
         },
         [](Rig& rig) { rig.loop.runUntilIdle(); },
         [](const Rig& rig) { return rig.segment == "http://127.0.0.1:9/b.ts"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        Rig rig;
        // Made apart from its count, so that its memory goes with it rather than with the watch.
        std::shared_ptr<OVLHLSClientContext> context(new OVLHLSClientContext("http://127.0.0.1:9/live.m3u8", rig.http));
        context->setQueue(&rig.loop);
        if (c.openFirst) {
            context->openWithCompletionBlock([&rig](std::optional<OVLHLSError> error) { rig.opened = !error; });
            rig.http->respond(0, 200, live);
            rig.loop.runUntilIdle();
            ASSERT_TRUE(rig.opened);
        }
        fakes::TaskHold hold;
        // The hook runs inside the task just after it found the context alive; the test relies on
        // it waiting there until hold.release().
        context->setTaskHoldForTesting([&hold] { hold.arrive(); });
        c.start(rig, *context);
        std::weak_ptr<OVLHLSClientContext> watch = context;
        std::jthread task([&] { c.run(rig); });
        EXPECT_TRUE(hold.waitForArrival());
        // This drops the test's only reference while the task waits, so the task's own hold is all
        // that keeps the context.
        context.reset();
        EXPECT_FALSE(watch.expired()) << "the context went while its task ran";
        hold.release();
        task.join();
        EXPECT_TRUE(c.done(rig));
        // Once the task has ended the context is gone, so the task did not keep it longer than its
        // run.
        EXPECT_TRUE(watch.expired());
    }
}

TEST(OVLHLSClientRegistry, IdentifiersAreUniqueAndClosingOneClosesAll) {
    OVLHLSClient client(std::make_shared<fakes::FakeHttpClient>());
    auto a = client.createContextWithPlaylistURL("screen://OurScreen", "DLNA");
    auto b = client.createContextWithPlaylistURL("screen://OurScreen", "DLNA");
    for (const auto& context : {a, b}) {
        // Each ID is 40 lowercase hex characters.
        ASSERT_EQ(context->contextID().size(), 40u);
        EXPECT_EQ(context->contextID().find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(client.contextWithID(context->contextID()), context);
    }
    EXPECT_NE(a->contextID(), b->contextID());
    EXPECT_EQ(client.contextWithID("nothing"), nullptr);
    a->putData(platform::Bytes(10, 1));
    // Closing b also closes a: both leave the registry, a reports closed, and its 10 buffered
    // bytes are dropped.
    client.closeContextWithID(b->contextID());
    EXPECT_EQ(client.contextWithID(a->contextID()), nullptr);
    EXPECT_EQ(client.contextWithID(b->contextID()), nullptr);
    EXPECT_TRUE(a->isClosed());
    EXPECT_EQ(a->bufferedLength(), 0u);
}

}  // namespace
}  // namespace orv
